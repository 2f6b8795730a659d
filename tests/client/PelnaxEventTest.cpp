// SPDX-License-Identifier: MIT
// Gateway events reaching the typed handlers through the sink: positions, conversions, errors
// that must not travel back into the gateway, and the sink's own contract and lifetime.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "ClientFixture.h"
#include "automation/Errors.h"
#include "automation/Text.h"

using namespace automation;

namespace {

// Every handler call, recorded as text so one comparison checks kind, order and arguments.
class EventTest : public ClientFixture {
 protected:
  // The handlers are in place before StartServer subscribes the client, so no event can arrive
  // unrecorded. StartServer itself adds nothing to calls: later tests expect just the events they
  // fire.
  void SetUp() override {
    client->OnMessageReceived = [this](TObject* sender, OleVariant& from, OleVariant& text) {
      checkSender(sender);
      calls.push_back("received " + toUtf8(from.toText()) + " | " + toUtf8(text.toText()));
    };
    // Code and parameter arrive here as integers, so their conversion happens before the handler
    // is entered and can fail without it running. The message stays a variant and is turned into
    // text only here.
    client->OnError = [this](TObject* sender, std::int32_t code, OleVariant& message, std::int32_t param) {
      checkSender(sender);
      calls.push_back("error " + std::to_string(code) + " | " + toUtf8(message.toText()) + " | " +
                      std::to_string(param));
    };
    client->OnServerStarted = [this](TObject* sender) {
      checkSender(sender);
      calls.push_back("started");
    };
    client->OnServerStopped = [this](TObject* sender) {
      checkSender(sender);
      calls.push_back("stopped");
    };
    client->OnMessageSent = [this](TObject* sender, OleVariant& id) {
      checkSender(sender);
      calls.push_back("sent " + toUtf8(id.toText()));
    };
    client->StartServer();
  }

  // The sender has to be the client object itself, since a handler shared by several clients could
  // tell them apart only by this pointer.
  void checkSender(TObject* sender) const { EXPECT_EQ(sender, client.get()); }

  // Fires through the gateway object and returns the single subscriber's answer. The size check
  // does not stop the test, so an empty list yields E_UNEXPECTED instead of a call to front() on
  // an empty vector. Tests with a second subscriber must call the gateway directly.
  HRESULT fire(std::int32_t dispId, std::vector<OleVariant> args) {
    const auto answers = gateway.object()->fire(dispId, args);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? E_UNEXPECTED : answers.front();
  }

  // Grows in call order and is not cleared within a test. Empty means that no recording handler
  // ran.
  std::vector<std::string> calls;
};

OleVariant txt(const char16_t* text) { return OleVariant(text); }
OleVariant num(std::int32_t value) { return OleVariant(value); }

struct DispatchCase {
  const char* name;
  std::int32_t dispId;
  std::vector<OleVariant> args;
  HRESULT answer;
  std::vector<std::string> calls;
  // GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
  // raw bytes of the struct.
  friend void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }
};

class DispatchTest : public EventTest, public ::testing::WithParamInterface<DispatchCase> {};

// Refused cases go through the same three checks: too few arguments give an answer code but no
// handler call and no reported error.
TEST_P(DispatchTest, HandsArgumentsToTheRightHandlerAtTheirPositions) {
  const auto& c = GetParam();
  EXPECT_EQ(fire(c.dispId, c.args), c.answer);
  EXPECT_EQ(calls, c.calls);
  EXPECT_TRUE(reportedErrors.empty());
}

// Arguments stand in the order the handler takes them, and the handler gets the trailing ones. For
// event 4 with 99, 5, "m", 6 the needed three are the last, so 99 is skipped and the record reads
// "error 5 | m | 6". Numbers without a handler are acknowledged with S_OK whatever they carry,
// while a known event with too few arguments gets DISP_E_BADPARAMCOUNT.
INSTANTIATE_TEST_SUITE_P(
    Events, DispatchTest,
    ::testing::Values(
        DispatchCase{"Received", 3, {txt(u"+15550100123"), txt(u"hi")}, S_OK, {"received +15550100123 | hi"}},
        DispatchCase{"ReceivedWithSurplusArgumentUsesTheLastTwo",
                     3,
                     {txt(u"ignored"), txt(u"+1"), txt(u"text")},
                     S_OK,
                     {"received +1 | text"}},
        DispatchCase{"ReceivedWithMoreArgumentsThanFitInlineUsesTheLastTwo",
                     3,
                     {num(1), num(2), num(3), num(4), num(5), num(6), txt(u"+7"), txt(u"seventh")},
                     S_OK,
                     {"received +7 | seventh"}},
        DispatchCase{"Error", 4, {num(7), txt(u"No credit"), num(0)}, S_OK, {"error 7 | No credit | 0"}},
        DispatchCase{
            "ErrorWithTextNumbersConverts", 4, {txt(u" 12 "), txt(u"x"), txt(u"2.5")}, S_OK, {"error 12 | x | 2"}},
        DispatchCase{"ErrorWithSurplusArgumentUsesTheLastThree",
                     4,
                     {num(99), num(5), txt(u"m"), num(6)},
                     S_OK,
                     {"error 5 | m | 6"}},
        DispatchCase{"Started", 6, {}, S_OK, {"started"}},
        DispatchCase{"StartedIgnoresArguments", 6, {num(1), num(2)}, S_OK, {"started"}},
        DispatchCase{"Stopped", 7, {}, S_OK, {"stopped"}}, DispatchCase{"Sent", 8, {num(17)}, S_OK, {"sent 17"}},
        DispatchCase{"SentWithSurplusArgumentUsesTheLast", 8, {num(1), num(2)}, S_OK, {"sent 2"}},
        DispatchCase{"Number0IsIgnored", 0, {num(1)}, S_OK, {}}, DispatchCase{"Number1IsIgnored", 1, {}, S_OK, {}},
        DispatchCase{"Number2IsIgnored", 2, {}, S_OK, {}}, DispatchCase{"Number5IsIgnored", 5, {txt(u"a")}, S_OK, {}},
        DispatchCase{"Number9IsIgnored", 9, {}, S_OK, {}},
        DispatchCase{"UnknownMemberIsIgnored", DISPID_UNKNOWN, {}, S_OK, {}},
        DispatchCase{"ReceivedWithOneArgumentIsRefused", 3, {txt(u"+1")}, DISP_E_BADPARAMCOUNT, {}},
        DispatchCase{"ErrorWithTwoArgumentsIsRefused", 4, {num(1), txt(u"m")}, DISP_E_BADPARAMCOUNT, {}},
        DispatchCase{"SentWithoutArgumentsIsRefused", 8, {}, DISP_E_BADPARAMCOUNT, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a handler the sink looks at neither values nor count. Events 8 and 3 are fired with no
// arguments and still get S_OK, though the same calls are refused once a handler is assigned.
TEST_F(EventTest, UnassignedHandlersAcknowledgeWithoutConvertingAnything) {
  client->OnError = nullptr;
  client->OnMessageSent = nullptr;
  client->OnMessageReceived = nullptr;
  // Nulls would fail the integer conversion if it were tried, so S_OK shows that it was not.
  EXPECT_EQ(fire(4, {OleVariant::null(), OleVariant::null(), OleVariant::null()}), S_OK);
  EXPECT_EQ(fire(8, {}), S_OK);
  EXPECT_EQ(fire(3, {}), S_OK);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(reportedErrors.empty());
}

// Both integer arguments are unusable, so the one error reported tells which conversion ran first.
// It names Null, which is element 2; converting the code first would have complained about the
// text "abc".
TEST_F(EventTest, ErrorEventConvertsTheParameterBeforeTheCode) {
  // element 0 = errorCode (a text that is no number), element 2 = errorparam (null)
  EXPECT_EQ(fire(4, {txt(u"abc"), txt(u"m"), OleVariant::null()}), DISP_E_EXCEPTION);
  EXPECT_TRUE(calls.empty());
  // This has to be an ASSERT, because the next check calls front() and needs an element to be
  // there.
  ASSERT_EQ(reportedMessages(),
            std::vector<std::string>{"Could not convert variant of type (Null) into type (Integer)"});
  // The error is kept as an exception pointer, so rethrowing it is the way to check its type as
  // well as its text.
  EXPECT_THROW(std::rethrow_exception(reportedErrors.front()), EVariantTypeCastError);
}

// The exception ends in the sink: the gateway sees only DISP_E_EXCEPTION, and the text reaches the
// client's error report.
TEST_F(EventTest, AHandlersErrorIsReportedAndNeverCrossesIntoTheGateway) {
  // This replaces the recording handler, which is why "stopped" is missing from calls at the end.
  client->OnServerStopped = [](TObject*) { throw EOleSysError("handler failed", E_FAIL); };
  EXPECT_EQ(fire(7, {}), DISP_E_EXCEPTION);
  EXPECT_EQ(reportedMessages(), std::vector<std::string>{"handler failed"});
  // The client keeps working for the next event.
  EXPECT_EQ(fire(6, {}), S_OK);
  EXPECT_EQ(calls, std::vector<std::string>{"started"});
}

// The id is handed over as an unconverted variant, so the overflow arises inside the handler. 3e9
// is above the 32-bit maximum of 2147483647. The error takes the same way out as one thrown by the
// handler on purpose.
TEST_F(EventTest, OutOfRangeMessageIdIsAnOverflowInTheHandler) {
  client->OnMessageSent = [](TObject*, OleVariant& id) { static_cast<void>(id.toInt32()); };
  EXPECT_EQ(fire(8, {OleVariant(3e9)}), DISP_E_EXCEPTION);
  ASSERT_EQ(reportedErrors.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(reportedErrors.front()), EVariantOverflowError);
}

// The gateway returns one answer for each subscriber, here two. The recording client and the
// second one each count a single start, so neither sees the other's delivery.
TEST_F(EventTest, EachSubscriberGetsEachEventOnce) {
  auto second = framework::TComponent::createUnowned<TPelnax>();
  int secondStarted = 0;
  second->OnServerStarted = [&](TObject*) { ++secondStarted; };
  second->StartServer();
  const auto answers = gateway.object()->fire(6, {});
  EXPECT_EQ(answers, (std::vector<HRESULT>{S_OK, S_OK}));
  EXPECT_EQ(calls, std::vector<std::string>{"started"});
  EXPECT_EQ(secondStarted, 1);
}

// Calls the sink the way a gateway does, with an argument array it owns.
HRESULT invokeSink(IDispatch& sink, std::int32_t dispId, std::vector<OleVariant>& args, std::uint32_t namedCount = 0) {
  // The parameters point straight into the caller's vector, so whatever a handler writes is
  // visible in args after the call. The pointer for named ids stays null even when namedCount is
  // not zero.
  DispParams params{args.data(), nullptr, static_cast<std::uint32_t>(args.size()), namedCount};
  return sink.Invoke(dispId, Guid{}, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
}

// The handler's parameters are references, so assigning to them must change the array itself: from
// lands in element 0 and text in element 1.
TEST_F(EventTest, HandlerWritesReachTheGatewaysArrayAtTheMirroredPositions) {
  client->OnMessageReceived = [](TObject*, OleVariant& from, OleVariant& text) {
    from = OleVariant(u"sender seen");
    text = OleVariant(u"text seen");
  };
  std::vector<OleVariant> args{txt(u"+1"), txt(u"hello")};
  EXPECT_EQ(invokeSink(client->EventDispatch(), 3, args), S_OK);
  EXPECT_EQ(args[0], txt(u"sender seen"));
  EXPECT_EQ(args[1], txt(u"text seen"));
}

TEST_F(EventTest, HandlersWorkOnTheGatewaysOwnElementsRatherThanCopies) {
  // Addresses are recorded instead of values, because an equal copy would pass a comparison by
  // value.
  std::vector<const OleVariant*> seen;
  client->OnMessageReceived = [&](TObject*, OleVariant& from, OleVariant& text) { seen = {&from, &text}; };
  client->OnError = [&](TObject*, std::int32_t, OleVariant& message, std::int32_t) { seen = {&message}; };
  client->OnMessageSent = [&](TObject*, OleVariant& id) { seen = {&id}; };
  // One surplus element in front shifts the pair, so the handler must see elements 1 and 2.
  std::vector<OleVariant> received{txt(u"skipped"), txt(u"+1"), txt(u"hello")};
  ASSERT_EQ(invokeSink(client->EventDispatch(), 3, received), S_OK);
  EXPECT_EQ(seen, (std::vector<const OleVariant*>{&received[1], &received[2]}));
  // Only the message is passed as a variant. Code and parameter are plain integers by then and
  // have no address in the array to compare.
  std::vector<OleVariant> error{num(1), txt(u"m"), num(2)};
  ASSERT_EQ(invokeSink(client->EventDispatch(), 4, error), S_OK);
  EXPECT_EQ(seen, std::vector<const OleVariant*>{&error[1]});
  // With eight elements and one parameter, the handler must get index 7, the last one.
  std::vector<OleVariant> sent{num(1), num(2), num(3), num(4), num(5), num(6), num(7), num(8)};
  ASSERT_EQ(invokeSink(client->EventDispatch(), 8, sent), S_OK);
  EXPECT_EQ(seen, std::vector<const OleVariant*>{&sent[7]});
}

// Both arguments are declared as named but no ids come with them, so the sink can only go by
// position.
TEST_F(EventTest, NamedArgumentsCountAsPositionalOnes) {
  std::vector<OleVariant> args{txt(u"+2"), txt(u"named")};
  EXPECT_EQ(invokeSink(client->EventDispatch(), 3, args, 2), S_OK);
  EXPECT_EQ(calls, std::vector<std::string>{"received +2 | named"});
}

TEST_F(EventTest, SinkAnswersOnlyItsOwnInterfaces) {
  auto& sink = client->EventDispatch();
  const Guid offered[] = {IUnknown::iid, IDispatch::iid, PelnaxGatewayIdentity.EventIID};
  for (const Guid& id : offered) {
    ComPtr<IUnknown> got;
    EXPECT_EQ(sink.QueryInterface(id, got.putVoid()), S_OK) << id.toString();
    // All three ids must lead to the same address, the sink's IDispatch part. The comparison goes
    // through void pointers because the static types differ.
    EXPECT_EQ(static_cast<void*>(got.get()), static_cast<void*>(static_cast<IDispatch*>(&sink)));
  }
  ComPtr<IUnknown> refused;
  EXPECT_EQ(sink.QueryInterface(IPelnax::iid, refused.putVoid()), E_NOINTERFACE);
  EXPECT_FALSE(refused);

  // Starts at a value other than the expected 0, so the check proves that the sink wrote to it.
  std::uint32_t count = 7;
  EXPECT_EQ(sink.GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // A non-null pointer that is never followed. It shows that GetTypeInfo clears the output even
  // when it refuses the call.
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(&count);
  EXPECT_EQ(sink.GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(sink.GetIDsOfNames(Guid{}, nullptr, 0, 0, nullptr), E_NOTIMPL);
}

// Holding the sink also holds the client: one extra reference raises both counts by one, and
// dropping it lowers both. Counts are compared with earlier readings, as the running subscription
// may hold references of its own.
TEST_F(EventTest, SinkReferencesCountOnTheClient) {
  auto& sink = client->EventDispatch();
  const std::int32_t clientBefore = client->RefCount();
  const std::int32_t sinkBefore = sink.RefCount();
  {
    ComPtr<IDispatch> held = ComPtr<IDispatch>::share(&sink);
    EXPECT_EQ(client->RefCount(), clientBefore + 1);
    EXPECT_EQ(sink.RefCount(), sinkBefore + 1);
  }
  EXPECT_EQ(client->RefCount(), clientBefore);
  EXPECT_EQ(sink.RefCount(), sinkBefore);
}

TEST_F(EventTest, DestroyedClientDropsEventsStillOnTheirWay) {
  // The gateway still holds the sink when the client goes away.
  ComPtr<IDispatch> heldByGateway = ComPtr<IDispatch>::share(&client->EventDispatch());
  // The client goes away although the sink is still referenced. The sink outlives it on the
  // reference taken above and must no longer reach for its former owner.
  client.reset();
  std::vector<OleVariant> args{txt(u"+1"), txt(u"late")};
  // Answered as not taken: the gateway keeps the message for a subscriber that shows it.
  EXPECT_EQ(invokeSink(*heldByGateway, 3, args), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(args[1], txt(u"late"));
  EXPECT_TRUE(calls.empty());
  // Once unbound, the sink also stops offering the event interface that it answered for while the
  // client lived.
  ComPtr<IUnknown> eventInterface;
  EXPECT_EQ(heldByGateway->QueryInterface(PelnaxGatewayIdentity.EventIID, eventInterface.putVoid()), E_NOINTERFACE);
  // Releasing the last reference destroys the unbound sink (the leak checker watches this).
}

TEST_F(EventTest, SinkWithoutArgumentArrayIsRefusedSafely) {
  // The count claims two arguments while the array pointer is null. Event 3 needs them and must
  // answer E_POINTER before reading any element.
  DispParams params{nullptr, nullptr, 2, 0};
  EXPECT_EQ(client->EventDispatch().Invoke(3, Guid{}, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            E_POINTER);
  // Event 6 needs no arguments, so even a null parameter block is accepted and the handler runs.
  EXPECT_EQ(client->EventDispatch().Invoke(6, Guid{}, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(calls, std::vector<std::string>{"started"});
}

}  // namespace
