/*
 * Replaces secrets in plain values, database connection texts, JSON documents and argument lists
 * with kSecretMask. Secrets are mostly found by name: IsSecretKey tests a key or option, and the
 * value belonging to a match is replaced. Database texts use a wider key test, and first get a
 * pass over the userinfo part, where the password is known by its position instead.
 */
#include "platform/core/util/mask.h"

#include <nlohmann/json.hpp>

#include "platform/core/util/text.h"

namespace yv {

std::string MaskSecret(std::string_view secret) { return secret.empty() ? std::string() : std::string(kSecretMask); }

// A marker may stand anywhere in the key, so "ApiToken" matches, and so does "token_count".
bool IsSecretKey(std::string_view key) {
  static constexpr std::string_view kMarkers[] = {"password", "passwd",    "pwd",      "token",
                                                  "secret",   "auth_code", "authcode", "apikey"};
  for (std::string_view marker : kMarkers) {
    if (ContainsIgnoreCase(key, marker)) return true;
  }
  return false;
}

namespace {

bool IsDbSecretKey(std::string_view key) {
  // Only the comparison with "pass" needs the trim, as the others search inside the key. "pass"
  // must be the whole key, so "bypass" does not match.
  const std::string_view k = TrimSpace(key);
  return IsSecretKey(k) || EqualsIgnoreCase(k, "pass") || ContainsIgnoreCase(k, "_pass") ||
         ContainsIgnoreCase(k, "auth_pass");
}

// Masks "key=value" items; items are separated by any of `separators`. Returns true when anything changed.
bool MaskKeyValues(std::string& text, std::string_view separators) {
  bool changed = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(separators, pos);
    if (end == std::string::npos) end = text.size();
    const size_t eq = text.find('=', pos);
    if (eq != std::string::npos && eq < end) {
      const std::string_view key(text.data() + pos, eq - pos);
      if (IsDbSecretKey(key) && end > eq + 1) {
        // A quoted value ('...') may contain separators.
        size_t value_end = end;
        if (text[eq + 1] == '\'') {
          const size_t close = text.find('\'', eq + 2);
          value_end = close == std::string::npos ? text.size() : close + 1;
        }
        // `key` views `text`, so it must not be used after this replace. `end` moves to the end of
        // the mask so that the scan resumes at the next item: in "password=pw db=x" the value at 9
        // grows from two to six characters, and the scan goes on at 16.
        text.replace(eq + 1, value_end - eq - 1, kSecretMask);
        end = eq + 1 + kSecretMask.size();
        changed = true;
      }
    }
    pos = end + 1;
  }
  return changed;
}

}  // namespace

std::string MaskDbSource(std::string_view source) {
  std::string text(source);
  // user:password@... in a URL ("scheme://user:pw@host/db") or a DSN ("user:pw@tcp(host)/db"). In a URL the
  // userinfo ends at the last "@" before the first "/" after the scheme; in a DSN (where the password may
  // hold "/" and "@") at the last "@" before the last "/".
  size_t start = 0;
  size_t limit = std::string::npos;
  const size_t scheme = text.find("://");
  if (scheme != std::string::npos) {
    start = scheme + 3;
    limit = text.find('/', start);
  } else {
    limit = text.rfind('/');
  }
  const size_t at =
      limit == std::string::npos ? text.rfind('@') : (limit == 0 ? std::string::npos : text.rfind('@', limit - 1));
  if (at != std::string::npos && at >= start) {
    // In "user@tcp(host:3306)/db" the first colon comes after the "@" and belongs to the port, so
    // nothing is replaced.
    const size_t colon = text.find(':', start);
    if (colon != std::string::npos && colon < at) {
      text.replace(colon + 1, at - colon - 1, kSecretMask);
    }
  }
  // Key-value options, in a query part or as the whole text.
  const size_t query = text.find('?');
  if (query != std::string::npos) {
    std::string options = text.substr(query + 1);
    if (MaskKeyValues(options, "&;")) text = text.substr(0, query + 1) + options;
  } else if (text.find('=') != std::string::npos) {
    MaskKeyValues(text, " \t;");
  }
  return text;
}

void MaskJson(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (IsSecretKey(it.key()) && (it->is_string() || it->is_number())) {
        const bool empty = it->is_string() && it->get_ref<const std::string&>().empty();
        if (!empty) *it = std::string(kSecretMask);
      } else {
        MaskJson(*it);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) MaskJson(item);
  }
}

std::vector<std::string> MaskArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool mask_next = false;
  for (const std::string& arg : args) {
    // Tested before the leading dash, so a value such as "-x9" after "--token" is masked and not
    // read as an option.
    if (mask_next) {
      out.push_back(std::string(kSecretMask));
      mask_next = false;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      const size_t name_start = arg.find_first_not_of('-');
      const size_t eq = arg.find('=');
      // An argument of dashes only has no name: starting at arg.size() gives an empty view, where
      // npos as the start would throw.
      const std::string_view name =
          std::string_view(arg).substr(name_start == std::string::npos ? arg.size() : name_start,
                                       eq == std::string::npos ? std::string::npos : eq - name_start);
      if (IsSecretKey(name)) {
        if (eq != std::string::npos) {
          out.push_back(arg.substr(0, eq + 1) + std::string(kSecretMask));
        } else {
          out.push_back(arg);
          mask_next = true;
        }
        continue;
      }
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace yv
