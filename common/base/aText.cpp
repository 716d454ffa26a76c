/*
 * Makes arbitrary bytes safe to print by escaping backslashes and every byte outside printable
 * ASCII.
 */
#include "aText.h"

std::string aText_Printable(const char* bytes, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!bytes) return out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      // The high and low nibbles become two hex digits: byte 0x1B gives "\x1B".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string aText_Printable(const std::string& text) { return aText_Printable(text.data(), text.size()); }
