// Path templates of HTTP rules and their matching against request paths.
//
// Template grammar (the HTTP rule's path):
//   Template = "/" Segments [ Verb ] ;  Segments = Segment { "/" Segment } ;
//   Segment  = "*" | "**" | LITERAL | Variable ;  Variable = "{" FieldPath [ "=" Segments ] "}" ;
//   FieldPath = IDENT { "." IDENT } ;  Verb = ":" LITERAL ;
// "*" takes one path segment (the empty one included), "**" any number of segments; a variable without "="
// is "{x=*}". A request path is percent-decoded first and then split at "/", so an encoded "/" separates
// segments like a plain one. Literals compare exactly, case included.
//
// Colons: a template without a verb takes a request's last segment as it stands, so a colon inside a variable
// is part of the value ("/cash/A:b" gives "A:b"), and a literal does not match a segment with text after a
// colon ("status:x"). With `trailing_colon_literal`, a last segment that ends in a lone ":" also matches the
// literal before it ("status:" as "status"). A template with a verb needs the last segment to end in ":" and
// the verb.
//
// Values; immutable after Parse, safe to share between threads.
#ifndef YV_PLATFORM_CORE_RESTGW_PATH_TEMPLATE_H_
#define YV_PLATFORM_CORE_RESTGW_PATH_TEMPLATE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/util/status.h"

namespace yv::gateway {

// A request path split into its decoded segments. Errors (InvalidArgument): a path that does not begin with
// "/" ("path must begin with \"/\""), a bad percent escape (`invalid URL escape "%zz"`).
Result<std::vector<std::string>> SplitRequestPath(std::string_view path);

// Decodes percent escapes; with `plus_as_space` a "+" becomes a blank (query strings). Error
// (InvalidArgument): `invalid URL escape "%.."`.
Result<std::string> PercentDecode(std::string_view text, bool plus_as_space);

class PathTemplate {
 public:
  struct Variable {
    std::string field_path;  // "account_id", "account.account_id"
    size_t first = 0;        // elements [first, last) of the template
    size_t last = 0;
  };

  // Errors (InvalidArgument): any departure from the grammar, with the position, e.g.
  // `bad path template "/v3/{x": unterminated variable`.
  static Result<PathTemplate> Parse(std::string_view text);

  // Captured variable values (field path, text) in template order, or nullopt when the path does not match.
  using Captures = std::vector<std::pair<std::string, std::string>>;
  std::optional<Captures> Match(const std::vector<std::string>& segments, bool trailing_colon_literal) const;

  const std::string& text() const { return text_; }
  const std::vector<Variable>& variables() const { return variables_; }
  const std::string& verb() const { return verb_; }

 private:
  enum class Kind { kLiteral, kSingle, kDeep };
  struct Element {
    Kind kind = Kind::kLiteral;
    std::string literal;
  };

  bool MatchFrom(size_t element, const std::vector<std::string>& segments, size_t segment,
                 std::vector<std::pair<size_t, size_t>>& spans) const;
  std::optional<Captures> MatchSegments(const std::vector<std::string>& segments) const;

  std::string text_;
  std::vector<Element> elements_;
  std::vector<Variable> variables_;
  std::string verb_;
};

}  // namespace yv::gateway

#endif  // YV_PLATFORM_CORE_RESTGW_PATH_TEMPLATE_H_
