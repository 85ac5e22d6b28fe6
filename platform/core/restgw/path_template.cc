#include "platform/core/restgw/path_template.h"

#include <cctype>

#include "platform/core/util/text.h"

namespace yv::gateway {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// Characters with a meaning in the template syntax end a literal; a verb is held to the same set.
bool IsLiteralChar(char c) { return c != '/' && c != '{' && c != '}' && c != ':' && c != '*' && c != '='; }

Status TemplateError(std::string_view text, std::string_view what) {
  return Status::InvalidArgument("bad path template " + Quote(text) + ": " + std::string(what));
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist and be hexadecimal. "%41" gives 4 * 16 + 1 = 65, "A"; a cut-off
      // "%4" is an error that quotes just what is left.
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        std::string_view bad = text.substr(i, std::min<size_t>(3, text.size() - i));
        return Status::InvalidArgument("invalid URL escape " + Quote(bad));
      }
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::vector<std::string>> SplitRequestPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return Status::InvalidArgument("path must begin with \"/\"");
  // Decoding comes before splitting, so an escaped slash separates segments too: "/a%2Fb" gives
  // "a" and "b". A plus sign is left as it is.
  Result<std::string> decoded = PercentDecode(path, false);
  if (!decoded.ok()) return decoded.status();
  std::string_view rest(decoded.value());
  rest.remove_prefix(1);
  return Split(rest, '/');
}

Result<PathTemplate> PathTemplate::Parse(std::string_view text) {
  PathTemplate t;
  t.text_ = std::string(text);
  if (text.empty() || text.front() != '/') return TemplateError(text, "must begin with \"/\"");
  size_t i = 1;
  bool in_variable = false;
  Variable current;
  int deep_count = 0;

  // Reads one "*", "**" or literal at `i` and leaves `i` behind it; the loop below decides what
  // may follow. A template ending in "/" fails here, as no segment is left.
  auto parse_segment = [&]() -> Status {
    if (i >= text.size()) return TemplateError(text, "empty segment at the end");
    if (text[i] == '*') {
      if (i + 1 < text.size() && text[i + 1] == '*') {
        t.elements_.push_back({Kind::kDeep, ""});
        ++deep_count;
        i += 2;
      } else {
        t.elements_.push_back({Kind::kSingle, ""});
        ++i;
      }
      return Status::Ok();
    }
    size_t start = i;
    while (i < text.size() && IsLiteralChar(text[i])) ++i;
    if (i == start) return TemplateError(text, "empty segment at offset " + std::to_string(start));
    t.elements_.push_back({Kind::kLiteral, std::string(text.substr(start, i - start))});
    return Status::Ok();
  };

  while (true) {
    if (!in_variable && i < text.size() && text[i] == '{') {
      ++i;
      size_t start = i;
      if (i >= text.size() || !IsIdentStart(text[i])) return TemplateError(text, "bad variable name");
      while (i < text.size() && (IsIdentChar(text[i]) || text[i] == '.')) {
        if (text[i] == '.' && (i + 1 >= text.size() || !IsIdentStart(text[i + 1]))) {
          return TemplateError(text, "bad variable name");
        }
        ++i;
      }
      // `first` is the index the variable's first element will get; `last` is filled in once its
      // elements have been added.
      current = Variable{std::string(text.substr(start, i - start)), t.elements_.size(), 0};
      for (const Variable& v : t.variables_) {
        if (v.field_path == current.field_path) return TemplateError(text, "variable bound twice");
      }
      if (i < text.size() && text[i] == '=') {
        ++i;
        in_variable = true;
        continue;  // the variable's own segments follow
      }
      if (i >= text.size() || text[i] != '}') return TemplateError(text, "unterminated variable");
      ++i;
      // A plain "{id}" is shorthand for "{id=*}" and captures one segment.
      t.elements_.push_back({Kind::kSingle, ""});
      current.last = t.elements_.size();
      t.variables_.push_back(current);
    } else {
      if (i < text.size() && text[i] == '{') return TemplateError(text, "nested variable");
      Status s = parse_segment();
      if (!s.ok()) return s;
      if (in_variable && i < text.size() && text[i] == '}') {
        ++i;
        in_variable = false;
        current.last = t.elements_.size();
        t.variables_.push_back(current);
      }
    }
    if (i == text.size()) break;
    if (text[i] == '/') {
      ++i;
      continue;
    }
    // Inside a variable a colon falls through to the error below; outside, it starts the verb,
    // which runs to the end of the text.
    if (text[i] == ':' && !in_variable) {
      std::string_view verb = text.substr(i + 1);
      if (verb.empty()) return TemplateError(text, "empty verb");
      for (char c : verb) {
        if (!IsLiteralChar(c)) return TemplateError(text, "bad verb");
      }
      t.verb_ = std::string(verb);
      break;
    }
    return TemplateError(text, "unexpected character at offset " + std::to_string(i));
  }
  // Reached when the text ends inside a variable, as in "/{a=b".
  if (in_variable) return TemplateError(text, "unterminated variable");
  // MatchFrom relies on this limit: with a single "**" its length follows from the counts, so no
  // backtracking is needed.
  if (deep_count > 1) return TemplateError(text, "more than one \"**\"");
  return t;
}

bool PathTemplate::MatchFrom(size_t element, const std::vector<std::string>& segments, size_t segment,
                             std::vector<std::pair<size_t, size_t>>& spans) const {
  if (element == elements_.size()) return segment == segments.size();
  const Element& e = elements_[element];
  switch (e.kind) {
    case Kind::kLiteral:
      if (segment >= segments.size() || segments[segment] != e.literal) return false;
      spans[element] = {segment, segment + 1};
      return MatchFrom(element + 1, segments, segment + 1, spans);
    case Kind::kSingle:
      if (segment >= segments.size()) return false;
      spans[element] = {segment, segment + 1};
      return MatchFrom(element + 1, segments, segment + 1, spans);
    case Kind::kDeep: {
      // The elements after "**" need at least one segment each.
      const size_t after = elements_.size() - element - 1;
      if (segments.size() < segment + after) return false;
      const size_t end = segments.size() - after;
      spans[element] = {segment, end};
      return MatchFrom(element + 1, segments, end, spans);
    }
  }
  return false;
}

std::optional<PathTemplate::Captures> PathTemplate::MatchSegments(const std::vector<std::string>& segments) const {
  std::vector<std::pair<size_t, size_t>> spans(elements_.size());
  if (!MatchFrom(0, segments, 0, spans)) return std::nullopt;
  Captures captures;
  captures.reserve(variables_.size());
  for (const Variable& v : variables_) {
    std::string value;
    if (v.first < v.last) {
      const size_t from = spans[v.first].first;
      const size_t to = spans[v.last - 1].second;
      // A variable of just "**" that took no segments has from == to and is captured as an empty
      // string.
      for (size_t s = from; s < to; ++s) {
        if (s > from) value.push_back('/');
        value += segments[s];
      }
    }
    captures.emplace_back(v.field_path, std::move(value));
  }
  return captures;
}

std::optional<PathTemplate::Captures> PathTemplate::Match(const std::vector<std::string>& segments,
                                                          bool trailing_colon_literal) const {
  if (segments.empty()) return std::nullopt;
  if (!verb_.empty()) {
    const std::string& last = segments.back();
    const std::string suffix = ":" + verb_;
    if (last.size() < suffix.size() || last.compare(last.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return std::nullopt;
    }
    // The verb is cut from a copy, so "books:read" is matched as "books" and captures do not
    // contain it.
    std::vector<std::string> trimmed = segments;
    trimmed.back().resize(last.size() - suffix.size());
    return MatchSegments(trimmed);
  }
  std::optional<Captures> captures = MatchSegments(segments);
  if (captures || !trailing_colon_literal) return captures;
  const std::string& last = segments.back();
  // Second try for a path whose last segment ends in a colon, such as "books:" for the literal
  // "books". The path as it stands went first, and there a wildcard takes the colon as part of its
  // segment.
  if (last.size() < 2 || last.back() != ':' || elements_.empty() || elements_.back().kind != Kind::kLiteral) {
    return std::nullopt;
  }
  std::vector<std::string> trimmed = segments;
  trimmed.back().pop_back();
  return MatchSegments(trimmed);
}

}  // namespace yv::gateway
