// Reading the options of an appender's configuration: the kinds of value a caller may have put
// into a std::any for a text, an integer or a flag, for every factory alike, the host's too.
#include <any>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/quillet.h"

namespace quillet {

std::optional<std::string> TextOption(const std::map<std::string, std::any>& options,
                                      const std::string& key) {
  const auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  const std::any& value = it->second;
  if (const auto* s = std::any_cast<std::string>(&value)) return *s;
  if (const auto* sv = std::any_cast<std::string_view>(&value)) return std::string(*sv);
  // A literal arrives as const char*; std::getenv() and a char buffer give char*. Null, as
  // std::getenv() gives for an unset variable, means the option is not set.
  if (const auto* p = std::any_cast<const char*>(&value)) {
    return *p != nullptr ? std::optional<std::string>(*p) : std::nullopt;
  }
  if (const auto* p = std::any_cast<char*>(&value)) {
    return *p != nullptr ? std::optional<std::string>(*p) : std::nullopt;
  }
  if (const auto* path = std::any_cast<std::filesystem::path>(&value)) return path->string();
  return std::nullopt;
}

std::optional<long long> IntegerOption(const std::map<std::string, std::any>& options,
                                       const std::string& key) {
  const auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  const std::any& value = it->second;
  if (const auto* n = std::any_cast<int>(&value)) return *n;
  if (const auto* n = std::any_cast<long>(&value)) return *n;
  if (const auto* n = std::any_cast<long long>(&value)) return *n;
  if (const auto* n = std::any_cast<unsigned>(&value)) return *n;
  if (const auto* n = std::any_cast<unsigned long>(&value)) {
    if (*n <= static_cast<unsigned long>(INT64_MAX)) return static_cast<long long>(*n);
  }
  if (const auto* n = std::any_cast<unsigned long long>(&value)) {
    if (*n <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<long long>(*n);
  }
  if (const auto* n = std::any_cast<short>(&value)) return *n;
  if (const auto* n = std::any_cast<unsigned short>(&value)) return *n;
  // std::int8_t and std::uint8_t; a plain char is a character, and a bool no number at all.
  if (const auto* n = std::any_cast<signed char>(&value)) return *n;
  if (const auto* n = std::any_cast<unsigned char>(&value)) return *n;
  return std::nullopt;
}

bool FlagOption(const std::map<std::string, std::any>& options, const std::string& key) {
  if (const auto it = options.find(key); it != options.end()) {
    if (const auto* b = std::any_cast<bool>(&it->second)) return *b;
  }
  return TextOption(options, key) == "true";
}

}  // namespace quillet
