// The checks of the texts the native policy records carry: clean absolute paths, tokens, digests
// and transaction ids, as every reader of a journal, receipt or report applies them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbex::host::records {

// Absolute, lexically clean, free of NUL, CR and LF ("/" passes).
bool absClean(std::string_view path);
// 1 to 160 of ASCII letters, digits, ".", "_", ":" and "-".
bool policyToken(std::string_view text);
// A present list (nullopt stands for a missing or null one) of non-empty texts free of NUL, CR
// and LF.
bool stringArray(const std::optional<std::vector<std::string>>& list);
// 64 hexadecimal digits of either case.
bool sha256Hex(std::string_view text);
// 8-4-4-4-12 lower-case hexadecimal digits.
bool policyUUID(std::string_view text);

}  // namespace harbex::host::records
