// SPDX-License-Identifier: MIT
// The sd-bus codec of automation values and failures: every kind crosses in the wire's form,
// malformed arguments give nothing, and both failure reply forms read back intact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "Codec.h"
#include "PrivateBus.h"
#include "automation/HResult.h"

namespace {

namespace sdbus = remote::sdbus;
using automation::ErrorInfo;
using automation::OleVariant;
using remote::wire::Failure;
using Fill = std::function<void(sd_bus_message*)>;

// One private bus and one connection for the suite: messages are built and sealed locally.
class SdBusCodec : public ::testing::Test {
 protected:
  // The parameterized fixtures below inherit this, and googletest runs it for each test suite, so
  // each gets a fresh bus and connection in the same static members.
  static void SetUpTestSuite() {
    bus_ = std::make_unique<testing_support::PrivateBus>();
    connection_ = std::make_unique<sdbus::Bus>(sdbus::Bus::connect(bus_->address().toStdString()));
  }
  static void TearDownTestSuite() {
    // The connection goes first, while the bus it is attached to still runs.
    connection_.reset();
    bus_.reset();
  }

  // A method call filled by `fill`, sealed and ready to read from its start.
  static sdbus::Message sealed(const Fill& fill) {
    sdbus::Message m;
    // Destination, path and member only have to be well-formed, since the message is never sent.
    sdbus::check(
        sd_bus_message_new_method_call(connection_->get(), m.out(), "org.example.Peer", "/p", "org.example.Peer", "M"),
        "creating a call");
    // Arguments have to be added before sealing, because a sealed message can no longer be
    // changed, and an unsealed one cannot be read.
    fill(m.get());
    // D-Bus does not allow a serial of 0, so the counter is incremented before use and the first
    // message gets 1.
    static std::uint64_t cookie = 0;
    sdbus::check(sd_bus_message_seal(m.get(), ++cookie, 0), "sealing");
    // The 1 rewinds the whole message rather than just the current container.
    sdbus::check(sd_bus_message_rewind(m.get(), 1), "rewinding");
    return m;
  }

  static std::unique_ptr<testing_support::PrivateBus> bus_;
  static std::unique_ptr<sdbus::Bus> connection_;
};

// Derived fixtures share these two objects rather than having their own, which works because the
// suites run one after another.
std::unique_ptr<testing_support::PrivateBus> SdBusCodec::bus_;
std::unique_ptr<sdbus::Bus> SdBusCodec::connection_;

// The name becomes part of the test's name, so it has to be unique within its list and consist of
// letters and digits, as in the other case types below.
struct ValueCase {
  const char* name;
  OleVariant value;
  const char* wireType;  // what the variant holds on the wire
};

// The base is already a Test, so only the parameter interface is added; TestWithParam would bring
// in a second Test base.
class SdBusValue : public SdBusCodec, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SdBusValue, TravelsInTheWireFormAndReadsBackEqual) {
  const ValueCase& c = GetParam();
  // The value is written twice, alone and as the first element of a list. The 7 after it shows
  // whether reading the value consumed exactly its own bytes.
  const sdbus::Message m = sealed([&](sd_bus_message* msg) {
    sdbus::appendVariant(msg, c.value);
    sdbus::appendList(msg, {c.value, OleVariant(std::int32_t{7})});
  });
  char type = 0;
  const char* contents = nullptr;
  // Peeking does not advance the read position, so readVariant() below still starts at the variant
  // and leaves the position at the list.
  ASSERT_GT(sd_bus_message_peek_type(m.get(), &type, &contents), 0);
  EXPECT_EQ(type, 'v');
  EXPECT_STREQ(contents, c.wireType);
  EXPECT_EQ(sdbus::readVariant(m.get()), c.value);
  const auto list = sdbus::readList(m.get());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<OleVariant>{c.value, OleVariant(std::int32_t{7})}));
  // The lenient event reading gives the same for every form of ours.
  ASSERT_GT(sd_bus_message_rewind(m.get(), 1), 0);
  // Back at the start, the lone variant is skipped so that the event reader begins at the same
  // list.
  ASSERT_GT(sd_bus_message_skip(m.get(), "v"), -1);
  EXPECT_EQ(sdbus::readEventArguments(m.get()), list);
}

// Empty and Null both travel as a byte, so only its value can tell them apart. The integer is the
// smallest 32-bit one, written as a subtraction because 2147483648 does not fit an int. The text
// mixes two-byte characters with one that needs a surrogate pair in UTF-16.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SdBusValue,
    ::testing::Values(ValueCase{"Empty", OleVariant(), "y"}, ValueCase{"Null", OleVariant::null(), "y"},
                      ValueCase{"True", OleVariant(true), "b"}, ValueCase{"False", OleVariant(false), "b"},
                      ValueCase{"Integer", OleVariant(std::int32_t{-2147483647 - 1}), "i"},
                      ValueCase{"Double", OleVariant(0.1), "d"}, ValueCase{"EmptyText", OleVariant(u""), "s"},
                      ValueCase{"Text", OleVariant(u"Gr\u00FC\u00DF \U0001F600"), "s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdBusCodec, RefusesToWriteTextsTheBusCannotCarry) {
  // D-Bus strings are UTF-8 without NUL, which rules out all three: an embedded NUL, a high
  // surrogate with nothing after it, and a lone low surrogate. The explicit length 3 keeps the
  // text from ending at the NUL.
  for (const std::u16string& text :
       {std::u16string(u"a\0b", 3), std::u16string(u"x\xD800"), std::u16string(u"\xDC00")}) {
    EXPECT_FALSE(sdbus::carries(text));
    // One text that cannot be carried is enough to refuse the whole list.
    EXPECT_FALSE(sdbus::carries({OleVariant(u"fine"), OleVariant(text)}));
    EXPECT_THROW(sealed([&](sd_bus_message* m) { sdbus::appendVariant(m, OleVariant(text)); }), sdbus::TextRefused);
  }
  EXPECT_TRUE(sdbus::carries({OleVariant(u"fine"), OleVariant(std::int32_t{1})}));
}

TEST_F(SdBusCodec, WritesTextsTheBusCannotCarryWithReplacementCharactersWhenAskedTo) {
  struct Case {
    std::u16string text;
    std::u16string sent;
  };
  // Each unit that cannot be carried becomes one U+FFFD. In the third text only the leading DC00
  // is replaced: D83D DE00 after it is a valid pair and must arrive as U+1F600. The last text has
  // to pass unchanged.
  const Case cases[] = {
      {std::u16string(u"a\0b", 3), u"a\uFFFDb"},
      {u"lone \xD800", u"lone \uFFFD"},
      {u"\xDC00\xD83D\xDE00", u"\uFFFD\U0001F600"},
      {u"fine \U0001F600", u"fine \U0001F600"},
  };
  for (const Case& c : cases) {
    // Replacement has to be asked for; the test above shows appendVariant() throwing for such
    // texts without it.
    const sdbus::Message m =
        sealed([&](sd_bus_message* msg) { sdbus::appendList(msg, {OleVariant(c.text)}, sdbus::Uncarried::Replace); });
    EXPECT_EQ(sdbus::readList(m.get()), (std::vector<OleVariant>{OleVariant(c.sent)}));
  }
}

// Arguments that are not of the wire's forms.
struct MalformedCase {
  const char* name;
  Fill fill;
  bool inList;  // whether it is a variant, and so can also be an element of an "av"
};

// Only the first character of `type` is used for the value, so it must be a single basic type. For
// numbers `value` points to a variable of exactly that type; for strings, paths and signatures it
// is the text itself.
void variantOf(sd_bus_message* m, const char* type, const void* value) {
  sdbus::check(sd_bus_message_open_container(m, 'v', type), "open");
  sdbus::check(sd_bus_message_append_basic(m, type[0], value), "append");
  sdbus::check(sd_bus_message_close_container(m), "close");
}

class SdBusMalformed : public SdBusCodec, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(SdBusMalformed, GivesNothingFromTheStrictReaders) {
  const sdbus::Message asValue = sealed(GetParam().fill);
  EXPECT_FALSE(sdbus::readVariant(asValue.get()).has_value());
  // An "av" can hold nothing but variants, so the remaining cases could not even be written as a
  // list element.
  if (!GetParam().inList) return;
  // The same content as the one element of a list.
  const sdbus::Message asList = sealed([&](sd_bus_message* m) {
    sdbus::check(sd_bus_message_open_container(m, 'a', "v"), "open");
    GetParam().fill(m);
    sdbus::check(sd_bus_message_close_container(m), "close");
  });
  // One malformed element makes the whole list unreadable, rather than giving a shortened list.
  EXPECT_FALSE(sdbus::readList(asList.get()).has_value());
  // The lenient event reading takes every variant.
  ASSERT_GE(sd_bus_message_rewind(asList.get(), 1), 0);
  // The very message the strict reader refused is accepted here; the event tests below check which
  // values come out.
  EXPECT_TRUE(sdbus::readEventArguments(asList.get()).has_value());
}

// Constants at namespace scope have an address the case functions can use without a capture, and
// they live as long as the tests do.
const std::uint8_t kMarkerTwo = 2;
const std::uint32_t kUnsigned = 5;
const std::int32_t kInteger = 5;

// The marker case has the right type, a byte, so it must fail on its value 2. The unsigned 5 would
// fit a signed integer, so it must fail on its type alone. The last two hold no variant at all,
// which is why they are excluded from the list check.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SdBusMalformed,
    ::testing::Values(
        MalformedCase{"UnknownMarker", [](sd_bus_message* m) { variantOf(m, "y", &kMarkerTwo); }, true},
        MalformedCase{"UnsignedInteger", [](sd_bus_message* m) { variantOf(m, "u", &kUnsigned); }, true},
        MalformedCase{"ObjectPath", [](sd_bus_message* m) { variantOf(m, "o", "/a"); }, true},
        MalformedCase{"ArrayInVariant",
                      [](sd_bus_message* m) { sdbus::check(sd_bus_message_append(m, "v", "as", 1, "x"), "a"); }, true},
        MalformedCase{"VariantInVariant",
                      [](sd_bus_message* m) { sdbus::check(sd_bus_message_append(m, "v", "v", "i", 1), "a"); }, true},
        MalformedCase{"PlainIntegerNoVariant",
                      [](sd_bus_message* m) { sdbus::check(sd_bus_message_append_basic(m, 'i', &kInteger), "a"); },
                      false},
        MalformedCase{"NothingAtAll", [](sd_bus_message*) {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdBusCodec, ListReadersGiveNothingForWhatIsNoVariantList) {
  // Near misses of a variant list: an array of strings, a variant outside any array, a string
  // whose text merely reads "av", and no arguments at all. Even the lenient event reader must
  // refuse these, since its leniency covers the elements and not the list itself.
  const Fill fills[] = {
      [](sd_bus_message* m) { sdbus::check(sd_bus_message_append(m, "as", 1, "x"), "a"); },
      [](sd_bus_message* m) { sdbus::check(sd_bus_message_append(m, "v", "i", 1), "a"); },
      [](sd_bus_message* m) { sdbus::check(sd_bus_message_append(m, "s", "av"), "a"); },
      [](sd_bus_message*) {},
  };
  for (const Fill& fill : fills) {
    const sdbus::Message m = sealed(fill);
    EXPECT_FALSE(sdbus::readList(m.get()).has_value());
    // Rewinding returns 0 for a message without arguments, as the last case has, so 0 must pass
    // here.
    ASSERT_GE(sd_bus_message_rewind(m.get(), 1), 0);
    EXPECT_FALSE(sdbus::readEventArguments(m.get()).has_value());
  }
}

// Event arguments of D-Bus types outside the wire's forms, and what the handler sees.
struct EventCase {
  const char* name;
  Fill element;  // appends one "v"
  OleVariant expected;
};

class SdBusEventArgument : public SdBusCodec, public ::testing::WithParamInterface<EventCase> {};

// The text appended after the element is the real probe: if a reader left an array or structure
// half consumed, the next element would be misread or lost.
TEST_P(SdBusEventArgument, ArrivesAsTheKindThatHoldsItAndKeepsTheNextInPlace) {
  const sdbus::Message m = sealed([&](sd_bus_message* msg) {
    sdbus::check(sd_bus_message_open_container(msg, 'a', "v"), "open");
    GetParam().element(msg);
    sdbus::appendVariant(msg, OleVariant(u"after"));
    sdbus::check(sd_bus_message_close_container(msg), "close");
  });
  const auto args = sdbus::readEventArguments(m.get());
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (std::vector<OleVariant>{GetParam().expected, OleVariant(u"after")}));
}

// T has to match the D-Bus type in size, because the value is read through an untyped pointer: "n"
// needs an int16_t. Callers therefore name T explicitly, as a plain literal would be deduced as
// int.
template <class T>
Fill basicVariant(const char* type, T value) {
  // The value is captured by copy, so its address is valid whenever the function is called later.
  return [type, value](sd_bus_message* m) { variantOf(m, type, &value); };
}

// Whole numbers that fit 32 signed bits arrive as integers and larger ones as doubles: 65535 stays
// an integer, while 4000000000 exceeds 2147483647 and 1 << 40 becomes 1099511627776.0 exactly.
// Paths and signatures become text, a nested variant is unwrapped, and containers and file
// descriptors arrive as Null.
INSTANTIATE_TEST_SUITE_P(
    Types, SdBusEventArgument,
    ::testing::Values(
        EventCase{"OtherByte", basicVariant<std::uint8_t>("y", 7), OleVariant(std::int32_t{7})},
        EventCase{"Int16", basicVariant<std::int16_t>("n", -5), OleVariant(std::int32_t{-5})},
        EventCase{"UInt16", basicVariant<std::uint16_t>("q", 65535), OleVariant(std::int32_t{65535})},
        EventCase{"UInt32InRange", basicVariant<std::uint32_t>("u", 12), OleVariant(std::int32_t{12})},
        EventCase{"UInt32BeyondInt", basicVariant<std::uint32_t>("u", 4000000000u), OleVariant(4000000000.0)},
        EventCase{"Int64InRange", basicVariant<std::int64_t>("x", -3), OleVariant(std::int32_t{-3})},
        EventCase{"UInt64Beyond", basicVariant<std::uint64_t>("t", 1ull << 40), OleVariant(1099511627776.0)},
        EventCase{"ObjectPath", [](sd_bus_message* m) { variantOf(m, "o", "/a/b"); }, OleVariant(u"/a/b")},
        EventCase{"Signature", [](sd_bus_message* m) { variantOf(m, "g", "ai"); }, OleVariant(u"ai")},
        EventCase{"NestedVariant",
                  [](sd_bus_message* m) { sdbus::check(sd_bus_message_append(m, "v", "v", "i", 3), "a"); },
                  OleVariant(std::int32_t{3})},
        EventCase{"Array",
                  [](sd_bus_message* m) { sdbus::check(sd_bus_message_append(m, "v", "as", 2, "x", "y"), "a"); },
                  OleVariant::null()},
        EventCase{"Structure",
                  [](sd_bus_message* m) { sdbus::check(sd_bus_message_append(m, "v", "(is)", 1, "x"), "a"); },
                  OleVariant::null()},
        EventCase{"Dictionary",
                  [](sd_bus_message* m) { sdbus::check(sd_bus_message_append(m, "v", "a{sv}", 1, "k", "i", 1), "a"); },
                  OleVariant::null()},
        EventCase{"FileDescriptor",
                  [](sd_bus_message* m) {
                    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    sdbus::check(sd_bus_message_append(m, "v", "h", fd), "a");  // sd-bus keeps a copy
                    ::close(fd);
                  },
                  OleVariant::null()}),
    [](const auto& info) { return std::string(info.param.name); });

// The signature tells the two reply forms apart: "s" carries only the text, "sisssub" also the
// status and the error information.
struct FailureCase {
  const char* name;
  Failure failure;
  const char* errorName;
  const char* signature;
  const char* text;  // the first argument, for a person
};

class SdBusFailure : public SdBusCodec, public ::testing::WithParamInterface<FailureCase> {};

// Information with the gateway's own source and no help file or context. Such a failure can use
// the short form when its error name and text are enough to restore it.
ErrorInfo gatewayInfo(std::u16string description) {
  return ErrorInfo{u"Pelnax.Gateway", std::move(description), u"", 0};
}

TEST_P(SdBusFailure, TravelsInItsFormAndReadsBackIntact) {
  const FailureCase& c = GetParam();
  // sd-bus builds a reply only to a sealed call, because it takes the call's serial for it.
  const sdbus::Message call = sealed([](sd_bus_message*) {});
  const sdbus::Message reply = sdbus::failureReply(call.get(), c.failure);
  // The reply has to be sealed before it can be read; any serial but 0 will do, as it is not sent.
  ASSERT_GE(sd_bus_message_seal(reply.get(), 99, 0), 0);
  // The error belongs to the reply and is valid only as long as the reply is, so it is not freed
  // here.
  const sd_bus_error* error = sd_bus_message_get_error(reply.get());
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->name, c.errorName);
  EXPECT_STREQ(error->message, c.text);
  EXPECT_STREQ(sd_bus_message_get_signature(reply.get(), 1), c.signature);
  const auto read = sdbus::readFailure(reply.get());
  ASSERT_TRUE(read.has_value());
  // The status must survive even where the name does not identify it: E_UNEXPECTED travels under
  // the Failed name and still has to come back as E_UNEXPECTED.
  EXPECT_EQ(read->status, c.failure.status);
  EXPECT_EQ(read->info, c.failure.info);
}

// The short form appears only where nothing would be lost. Another source, a status without a name
// of its own, or missing information forces the long one. So does " Padded ": people see the
// trimmed text, while the description must come back with its spaces. The NotSupported case has a
// text to show, yet must read back without error information.
INSTANTIATE_TEST_SUITE_P(
    Forms, SdBusFailure,
    ::testing::Values(FailureCase{"GatewayTextAlone", Failure{automation::E_INVALIDARG, gatewayInfo(u"Bad recipient")},
                                  "org.telvra.Pelnax1.Error.InvalidArgument", "s", "Bad recipient"},
                      FailureCase{"OtherSource",
                                  Failure{automation::E_FAIL, ErrorInfo{u"Backend", u"Modem gone", u"help.chm", 7}},
                                  "org.telvra.Pelnax1.Error.Failed", "sisssub", "Modem gone"},
                      FailureCase{"StatusOfNoKindOfItsOwn", Failure{automation::E_UNEXPECTED, gatewayInfo(u"Odd")},
                                  "org.telvra.Pelnax1.Error.Failed", "sisssub", "Odd"},
                      FailureCase{"UntrimmedDescription", Failure{automation::E_INVALIDARG, gatewayInfo(u" Padded ")},
                                  "org.telvra.Pelnax1.Error.InvalidArgument", "sisssub", "Padded"},
                      FailureCase{"NonAsciiDescription",
                                  Failure{automation::E_ACCESSDENIED, gatewayInfo(u"Zugriff verweigert \u2013 nein")},
                                  "org.telvra.Pelnax1.Error.AccessDenied", "s", "Zugriff verweigert \xE2\x80\x93 nein"},
                      FailureCase{"NoErrorInformation", Failure{automation::E_NOTIMPL, std::nullopt},
                                  "org.telvra.Pelnax1.Error.NotSupported", "sisssub", "Not implemented."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdBusCodec, FailureTextsTheBusCannotCarryGoWithReplacementCharacters) {
  const sdbus::Message call = sealed([](sd_bus_message*) {});
  // The length 5 counts the NUL between "src" and "x"; without it the source would end at "src".
  // Source and description are both tested, as each is a text of its own in the reply.
  const Failure failure{automation::E_FAIL, ErrorInfo{std::u16string(u"src\0x", 5), u"lone \xD800 here", u"", 0}};
  const sdbus::Message reply = sdbus::failureReply(call.get(), failure);
  ASSERT_GE(sd_bus_message_seal(reply.get(), 98, 0), 0);
  const auto read = sdbus::readFailure(reply.get());
  // Both levels are checked before the lines below dereference them: a failure can be read without
  // carrying any information.
  ASSERT_TRUE(read.has_value() && read->info.has_value());
  EXPECT_EQ(read->info->source, u"src\uFFFDx");
  EXPECT_EQ(read->info->description, u"lone \uFFFD here");
}

TEST_F(SdBusCodec, ReadsNoFailureFromRepliesThatAreNotOurs) {
  const sdbus::Message call = sealed([](sd_bus_message*) {});
  // Three replies that must not be taken for a gateway failure: an error with a foreign name, a
  // gateway error name with the wrong arguments, and a successful return.
  std::vector<sdbus::Message> replies;
  replies.push_back(sdbus::errorReply(call.get(), "org.example.Error.Other", QStringLiteral("nope")));
  {
    sdbus::Message wrongBody;
    // With no message text sd-bus adds no string of its own, so the integer appended below is the
    // entire body and matches neither form.
    const sd_bus_error named = SD_BUS_ERROR_MAKE_CONST("org.telvra.Pelnax1.Error.Failed", nullptr);
    ASSERT_GE(sd_bus_message_new_method_error(call.get(), wrongBody.out(), &named), 0);
    const std::int32_t i = 3;
    ASSERT_GE(sd_bus_message_append_basic(wrongBody.get(), 'i', &i), 0);
    replies.push_back(wrongBody);
  }
  {
    sdbus::Message ok;
    ASSERT_GE(sd_bus_message_new_method_return(call.get(), ok.out()), 0);
    ASSERT_GE(sd_bus_message_append(ok.get(), "s", "fine"), 0);
    replies.push_back(ok);
  }
  // These serials only have to differ from 0; the messages stay local.
  std::uint64_t cookie = 200;
  for (const sdbus::Message& reply : replies) {
    ASSERT_GE(sd_bus_message_seal(reply.get(), ++cookie, 0), 0);
    EXPECT_FALSE(sdbus::readFailure(reply.get()).has_value());
  }
  // No message at all counts as no failure, so callers may pass a null reply.
  EXPECT_FALSE(sdbus::readFailure(nullptr).has_value());
}

}  // namespace
