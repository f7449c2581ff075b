/*
 * Converts between raw bytes and padded base64 text. Both directions share one alphabet, from
 * which the reverse table is computed at compile time, so they cannot disagree. Encoding has no
 * error result and writes no line breaks. Decoding gathers six bits per symbol, emits three bytes
 * per full group, and stops at the first bad position, discarding what it had already decoded.
 */
#include "sys/base64.hpp"

#include <array>

namespace harbex::sys {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> table{};
  // Zero is a real value, that of 'A', so bytes outside the alphabet need -1.
  for (int& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = int(i);
  return table;
}
constexpr std::array<int, 256> kDecode = decodeTable();

std::unexpected<Error> corrupt(size_t at) {
  return Failf("illegal base64 data at input byte {}", at);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The unsigned char casts keep bytes from 0x80 up from sign-extending over their neighbours'
    // bits.
    const unsigned v = (unsigned(static_cast<unsigned char>(bytes[i])) << 16) |
                       (unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       unsigned(static_cast<unsigned char>(bytes[i + 2]));
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A lone "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
    unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  unsigned quantum = 0;
  int have = 0;     // symbols in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  size_t last_symbol = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only completes a quantum of two or three symbols.
      if (have + padding < 2) return corrupt(i);
      ++padding;
      if (have + padding == 4) {
        if (have == 2 && padding != 2) return corrupt(i);
        if (have == 2) {
          // Two symbols hold 12 bits; the low four are dropped whatever their value, so "TR=="
          // decodes to "M" just as "TQ==" does.
          out += static_cast<char>((quantum >> 4) & 0xff);
        } else {
          out += static_cast<char>((quantum >> 10) & 0xff);
          out += static_cast<char>((quantum >> 2) & 0xff);
        }
        // Nothing but line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return corrupt(j);
        }
        return out;
      }
      continue;
    }
    if (padding > 0 || kDecode[c] < 0) return corrupt(i);
    quantum = (quantum << 6) | unsigned(kDecode[c]);
    last_symbol = i;
    if (++have == 4) {
      out += static_cast<char>((quantum >> 16) & 0xff);
      out += static_cast<char>((quantum >> 8) & 0xff);
      out += static_cast<char>(quantum & 0xff);
      quantum = 0;
      have = 0;
    }
  }
  // The input ended inside a group: "TWE" without its "=" fails at 3, just past the last symbol.
  // Empty text yields an empty string.
  if (have != 0 || padding != 0) return corrupt(have != 0 ? last_symbol + 1 : text.size());
  return out;
}

}  // namespace harbex::sys
