/*
 * Stateless yes-or-no tests on text: a refusal carries no reason, so a caller that needs a message
 * supplies its own.
 */
#include "host/records/checks.hpp"

#include <algorithm>

#include "sys/path.hpp"

namespace harbex::host::records {

namespace {

bool isOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool asciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool absClean(std::string_view p) {
  // The empty test must come before p[0]. Comparing with Clean refuses an unclean path instead of
  // repairing it: "/a//b" is not "/a/b".
  if (p.empty() || p[0] != '/' || sys::path::Clean(p) != p) return false;
  // The explicit length 3 keeps the leading NUL in the set; without it the view would end there
  // and match nothing.
  return std::none_of(p.begin(), p.end(),
                      [](char c) { return isOneOf(c, std::string_view("\0\r\n", 3)); });
}

bool policyToken(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return asciiAlnum(c) || isOneOf(c, "._:-"); });
}

bool stringArray(const std::optional<std::vector<std::string>>& list) {
  // A missing list fails, while a present but empty one passes.
  if (!list) return false;
  return std::none_of(list->begin(), list->end(), [](const std::string& s) {
    return s.empty() || s.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos;
  });
}

bool sha256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool policyUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens follow from 8-4-4-4-12: 8, then 8+1+4=13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace harbex::host::records
