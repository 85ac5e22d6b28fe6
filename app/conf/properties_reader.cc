/*
 * Turns properties text into a tree of nested tables. The text is cut into physical lines, these
 * are joined into logical lines without comments, and each logical line is split into a key and a
 * value. Separators are looked for in the raw text and escapes are resolved afterwards, so an
 * escaped "=" or blank stays part of its key. The first error ends the read and no partial tree is
 * returned.
 */
#include "app/conf/properties_reader.h"

#include <string>
#include <vector>

#include "platform/core/util/text.h"

namespace yv::conf {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

struct LogicalLine {
  std::string text;
  int number;  // first physical line
};

// The views point into `text`, which must outlive them. Empty lines are kept because LogicalLines
// counts entries to number lines; a line end that closes the text adds no entry, so "a\n" gives
// one line.
std::vector<std::string_view> PhysicalLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    // "\r\n" is one line end; taken as two it would add an empty line and shift the later numbers.
    pos = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? end + 2 : end + 1;
  }
  return lines;
}

// Joins continued lines and drops comments and blank lines.
std::vector<LogicalLine> LogicalLines(std::string_view text) {
  std::vector<LogicalLine> out;
  std::string current;
  bool continuing = false;
  int number = 0, start = 0;
  for (std::string_view line : PhysicalLines(text)) {
    ++number;
    size_t lead = 0;
    while (lead < line.size() && IsBlank(line[lead])) ++lead;
    line.remove_prefix(lead);
    // A line that continues another is text even when it is empty or starts with "#".
    if (!continuing) {
      if (line.empty() || line[0] == '#' || line[0] == '!') continue;
      start = number;
    }
    size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    // Two backslashes at the end are one escaped backslash and close the line; three are an
    // escaped backslash plus a continuation.
    if (backslashes % 2 == 1) {
      current.append(line.substr(0, line.size() - 1));
      continuing = true;
    } else {
      current.append(line);
      out.push_back({std::move(current), start});
      // A moved-from string has an unspecified value, so it is cleared before the next append.
      current.clear();
      continuing = false;
    }
  }
  // The text ended on a continuation; what was gathered still counts as a line.
  if (continuing) out.push_back({std::move(current), start});
  return out;
}

// Unescapes a key or value. Errors carry no line; the caller adds it.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        // Reads four hex digits from `at`; -1 when fewer remain or one is not a hex digit.
        auto hex4 = [&](size_t at) -> int64_t {
          if (at + 4 > s.size()) return -1;
          uint32_t v = 0;
          for (size_t k = at; k < at + 4; ++k) {
            const char h = s[k];
            v <<= 4;
            if (h >= '0' && h <= '9') {
              v |= static_cast<uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              v |= static_cast<uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              v |= static_cast<uint32_t>(h - 'A' + 10);
            } else {
              return -1;
            }
          }
          return v;
        };
        int64_t cp = hex4(i + 1);
        if (cp < 0) return Status::InvalidArgument("invalid unicode escape");
        // `i` now rests on the last digit, and the loop's ++i steps past it.
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          const int64_t low = hex4(i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        // Catches an unpaired half of either kind, also a high half followed by some other escape,
        // since `cp` is then unchanged. Surrogates have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) return Status::InvalidArgument("invalid unicode escape");
        AppendUtf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default:
        out.push_back(c);  // \\, \=, \:, \#, \! and any other character stand for themselves
    }
  }
  return out;
}

}  // namespace

Result<ConfigNode> ReadProperties(std::string_view text) {
  ConfigNode root = ConfigNode::Table();
  for (const LogicalLine& line : LogicalLines(text)) {
    const std::string_view l = line.text;
    // The key ends at the first unescaped "=", ":" or blank.
    size_t k = 0;
    while (k < l.size()) {
      if (l[k] == '\\') {
        // Steps over the escaped character too, so it cannot end the key.
        k += 2;
        continue;
      }
      if (l[k] == '=' || l[k] == ':' || IsBlank(l[k])) break;
      ++k;
    }
    k = std::min(k, l.size());
    size_t v = k;
    while (v < l.size() && IsBlank(l[v])) ++v;
    // At most one "=" or ":" is taken, so "a = = b" has the value "= b".
    if (v < l.size() && (l[v] == '=' || l[v] == ':')) ++v;
    while (v < l.size() && IsBlank(l[v])) ++v;
    // Unescaping comes before the split at dots, so "\." nests like a plain dot.
    auto key = Unescape(l.substr(0, k));
    auto value = Unescape(l.substr(v));
    if (!key.ok() || !value.ok()) {
      return Status::InvalidArgument("line " + std::to_string(line.number) + ": " +
                                     (key.ok() ? value.status() : key.status()).message());
    }
    // Dotted keys nest.
    const std::vector<std::string> parts = Split(*key, '.');
    if (parts.size() > static_cast<size_t>(kMaxConfigDepth)) {
      return Status::InvalidArgument("line " + std::to_string(line.number) + ": key nests too deep");
    }
    ConfigNode* table = &root;
    std::string path;
    for (size_t p = 0; p < parts.size(); ++p) {
      // `path` holds the prefix walked so far, so after "a = 1" the line "a.b.c = 2" is reported
      // with key "a".
      path += (p > 0 ? "." : "") + parts[p];
      ConfigNode* child = table->Find(parts[p]);
      const bool last = p + 1 == parts.size();
      if (last) {
        if (child != nullptr && child->kind == ConfigNode::Kind::kTable) {
          return Status::InvalidArgument("line " + std::to_string(line.number) + ": key " + Quote(path) +
                                         " is also a section");
        }
        if (child != nullptr) {
          *child = ConfigNode::String(*value);
        } else {
          table->members.emplace_back(parts[p], ConfigNode::String(*value));
        }
      } else {
        if (child == nullptr) {
          table->members.emplace_back(parts[p], ConfigNode::Table());
          child = &table->members.back().second;
        } else if (child->kind != ConfigNode::Kind::kTable) {
          return Status::InvalidArgument("line " + std::to_string(line.number) + ": key " + Quote(path) +
                                         " is also a value");
        }
        table = child;
      }
    }
  }
  return root;
}

}  // namespace yv::conf
