// SPDX-License-Identifier: MIT
#include "Utf.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <QStringView>

#include <algorithm>
#include <cstring>

namespace remote::sdbus {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

QStringView qview(std::u16string_view text) { return QStringView(text.data(), static_cast<qsizetype>(text.size())); }

// Encodes `text` into `out`, replacing what `out` held; false when the encoder met a lone
// surrogate (written as U+FFFD).
bool encode(std::u16string_view text, std::string& out) {
  QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
  out.resize(static_cast<std::size_t>(encoder.requiredSpace(static_cast<qsizetype>(text.size()))));
  char* end = encoder.appendToBuffer(out.data(), qview(text));
  out.resize(static_cast<std::size_t>(end - out.data()));
  return !encoder.hasError();
}

// Decodes `utf8` into `out`, which has room for requiredSpace(utf8.size()) units: the end of
// what was written, or null when `utf8` is no well-formed UTF-8 or holds U+0000.
QChar* decode(std::string_view utf8, QChar* out) {
  if (std::memchr(utf8.data(), 0, utf8.size())) return nullptr;
  // Stateless: a sequence cut off at the end is an error, not the start of more input.
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QChar* end = decoder.appendToBuffer(out, QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
  return decoder.hasError() ? nullptr : end;
}

qsizetype decodedSpace(std::string_view utf8) {
  return QStringDecoder(QStringDecoder::Utf8).requiredSpace(static_cast<qsizetype>(utf8.size()));
}

}  // namespace

bool carriedUnchanged(std::u16string_view text) {
  return text.find(u'\0') == std::u16string_view::npos && qview(text).isValidUtf16();
}

std::optional<std::string> toUtf8(std::u16string_view text) {
  if (text.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  std::string out;
  if (!encode(text, out)) return std::nullopt;
  return out;
}

std::string toUtf8Replacing(std::u16string_view text) {
  std::string out;
  encode(text, out);
  if (out.find('\0') == std::string::npos) return out;
  std::string replaced;
  replaced.reserve(out.size() + 2 * static_cast<std::size_t>(std::count(out.begin(), out.end(), '\0')));
  for (const char c : out) {
    if (c == '\0')
      replaced += kReplacementUtf8;
    else
      replaced += c;
  }
  return replaced;
}

std::optional<std::u16string> fromUtf8(std::string_view utf8) {
  std::u16string out(static_cast<std::size_t>(decodedSpace(utf8)), u'\0');
  auto* const first = reinterpret_cast<QChar*>(out.data());
  const QChar* end = decode(utf8, first);
  if (!end) return std::nullopt;
  out.resize(static_cast<std::size_t>(end - first));
  return out;
}

std::optional<QString> qstringFromUtf8(std::string_view utf8) {
  QString out(decodedSpace(utf8), Qt::Uninitialized);
  const QChar* end = decode(utf8, out.data());
  if (!end) return std::nullopt;
  out.truncate(end - out.constData());
  return out;
}

}  // namespace remote::sdbus
