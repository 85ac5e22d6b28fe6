/*
 * Turns HCL text into a ConfigNode tree in one pass, by recursive descent. The Lexer cuts the text
 * into tokens that carry their line and column, and the Parser holds exactly one of them, tok_,
 * and decides by its kind what comes next. Nested braces and brackets recurse through ParseItems,
 * ParseObject and ParseValue, and AddMember joins repeated blocks into a list. Errors travel up as
 * a Status, so the first one ends the parse and no partial tree is returned. ReadHcl clears the
 * parser's marks from the finished tree before handing it out.
 */
#include "app/conf/hcl_reader.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/util/text.h"

namespace yv::conf {
namespace {

// kHeredoc is kept apart from kString because a heredoc is accepted as a value but not as a key or
// block label.
enum class Tok { kEof, kIdent, kString, kHeredoc, kNumber, kBool, kLBrace, kRBrace, kLBrack, kRBrack, kAssign, kComma };

// The position is that of the token's first character, so errors found later can still point to
// where it began. A token left at its defaults means the end of the input.
struct Token {
  Tok kind = Tok::kEof;
  std::string text;  // identifier, unescaped string, number text
  int line = 1;
  int column = 1;
};

// The wording that Unexpected puts after "got". Both string kinds share one name, because the
// difference matters only to the parser.
std::string_view TokName(Tok t) {
  switch (t) {
    case Tok::kEof:
      return "end of file";
    case Tok::kIdent:
      return "identifier";
    case Tok::kString:
    case Tok::kHeredoc:
      return "string";
    case Tok::kNumber:
      return "number";
    case Tok::kBool:
      return "bool";
    case Tok::kLBrace:
      return "\"{\"";
    case Tok::kRBrace:
      return "\"}\"";
    case Tok::kLBrack:
      return "\"[\"";
    case Tok::kRBrack:
      return "\"]\"";
    case Tok::kAssign:
      return "\"=\"";
    case Tok::kComma:
      return "\",\"";
  }
  return "token";
}

// Hands out one token per call of Next and never steps back. It keeps a view of the source, so the
// text must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // At the end of the input this returns kEof, and does so again on each further call, because the
  // position no longer moves.
  Result<Token> Next() {
    if (Status s = SkipSpaceAndComments(); !s.ok()) return s;
    Token t;
    t.line = line_;
    t.column = column_;
    if (pos_ >= src_.size()) return t;
    const char c = src_[pos_];
    switch (c) {
      case '{':
        Advance();
        t.kind = Tok::kLBrace;
        return t;
      case '}':
        Advance();
        t.kind = Tok::kRBrace;
        return t;
      case '[':
        Advance();
        t.kind = Tok::kLBrack;
        return t;
      case ']':
        Advance();
        t.kind = Tok::kRBrack;
        return t;
      case '=':
        Advance();
        t.kind = Tok::kAssign;
        return t;
      case ',':
        Advance();
        t.kind = Tok::kComma;
        return t;
      case '"':
        return LexString(t);
      case '<':
        return LexHeredoc(t);
      default:
        break;
    }
    // A sign always starts a number here. A lone "-" therefore becomes a number token, which
    // ParseNumber refuses because it has no digits.
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return LexNumber(t);
    if (IsIdentStart(c)) {
      const size_t start = pos_;
      while (pos_ < src_.size() && IsIdentPart(src_[pos_])) Advance();
      t.text = std::string(src_.substr(start, pos_ - start));
      // Only the exact lower-case words are booleans. "True" becomes an identifier, which
      // ParseValue refuses, and an unquoted true cannot serve as a key.
      t.kind = (t.text == "true" || t.text == "false") ? Tok::kBool : Tok::kIdent;
      return t;
    }
    return Error(t.line, t.column, "illegal char " + Quote(std::string(1, c)));
  }

  // Static and public so that Parser can report its own errors in the same "At line:column" form.
  static Status Error(int line, int column, const std::string& what) {
    return Status::InvalidArgument("At " + std::to_string(line) + ":" + std::to_string(column) + ": " + what);
  }

 private:
  // Bytes from 0x80 up are accepted, which lets UTF-8 letters appear in names. They are taken byte
  // by byte and not decoded.
  static bool IsIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  }
  // "-" and "." may occur inside a name but not start it. The anchor of a heredoc is read with
  // this same test.
  static bool IsIdentPart(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

  // Every move through the source goes through here, one byte at a time, so that line_ and column_
  // stay in step with pos_. Columns thus count bytes, and a tab counts as one. The caller must
  // make sure that pos_ is before the end.
  void Advance() {
    if (src_[pos_] == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++pos_;
  }

  Status SkipSpaceAndComments() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        Advance();
      } else if (c == '#' || (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/')) {
        while (pos_ < src_.size() && src_[pos_] != '\n') Advance();
      } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
        // Remembered so that an unterminated comment is reported where it opens and not at the end
        // of the text.
        const int line = line_, column = column_;
        Advance();
        Advance();
        while (true) {
          if (pos_ + 1 >= src_.size()) return Error(line, column, "comment not terminated");
          if (src_[pos_] == '*' && src_[pos_ + 1] == '/') {
            Advance();
            Advance();
            break;
          }
          Advance();
        }
      } else {
        break;
      }
    }
    return Status::Ok();
  }

  Result<Token> LexString(Token t) {
    Advance();  // opening quote
    std::string out;
    while (true) {
      // A string cannot run over the end of a line; text of several lines needs a heredoc or "\n".
      // The error points to the opening quote.
      if (pos_ >= src_.size() || src_[pos_] == '\n') return Error(t.line, t.column, "literal not terminated");
      const char c = src_[pos_];
      if (c == '"') {
        Advance();
        break;
      }
      if (c != '\\') {
        out.push_back(c);
        Advance();
        continue;
      }
      Advance();
      if (pos_ >= src_.size()) return Error(t.line, t.column, "literal not terminated");
      const char e = src_[pos_];
      Advance();
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case '\\':
        case '"':
          out.push_back(e);
          break;
        case 'u':
        case 'U': {
          const int digits = e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (int k = 0; k < digits; ++k) {
            if (pos_ >= src_.size() || !std::isxdigit(static_cast<unsigned char>(src_[pos_]))) {
              return Error(line_, column_, "invalid escape sequence");
            }
            const char h = src_[pos_];
            // Setting bit 0x20 turns "A" to "F" into lower case, so "E" gives 'e' - 'a' + 10 = 14.
            // The isxdigit test above rules out other characters.
            cp = cp * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            Advance();
          }
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Error(line_, column_, "invalid escape sequence");
          AppendUtf8(out, cp);
          break;
        }
        default:
          // The backslash and the character after it are already consumed, so going back 2 points
          // to the backslash: in a = "bad\q" the column is 11 by now and 9 is reported.
          return Error(line_, column_ - 2, "invalid escape sequence");
      }
    }
    t.kind = Tok::kString;
    t.text = std::move(out);
    return t;
  }

  Result<Token> LexHeredoc(Token t) {
    if (src_.substr(pos_, 2) != "<<") return Error(t.line, t.column, "illegal char \"<\"");
    Advance();
    Advance();
    bool indented = false;
    if (pos_ < src_.size() && src_[pos_] == '-') {
      indented = true;
      Advance();
    }
    const size_t start = pos_;
    while (pos_ < src_.size() && IsIdentPart(src_[pos_])) Advance();
    const std::string anchor(src_.substr(start, pos_ - start));
    if (anchor.empty()) return Error(t.line, t.column, "heredoc anchor missing");
    // Lets a file with CRLF line ends pass the check that the anchor is the last thing on its
    // line.
    if (pos_ < src_.size() && src_[pos_] == '\r') Advance();
    if (pos_ >= src_.size() || src_[pos_] != '\n') return Error(line_, column_, "heredoc anchor must end the line");
    Advance();
    std::vector<std::string> lines;
    while (true) {
      if (pos_ >= src_.size()) return Error(t.line, t.column, "heredoc not terminated");
      size_t end = src_.find('\n', pos_);
      // The last line may lack a newline, so an anchor that ends the file still closes the
      // heredoc.
      if (end == std::string_view::npos) end = src_.size();
      std::string line(src_.substr(pos_, end - pos_));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      while (pos_ < end) Advance();
      // Passes the newline itself, so the next round starts at the beginning of a line.
      if (pos_ < src_.size()) Advance();
      // With "<<-" the closing anchor may be indented. With plain "<<" it must be the whole line,
      // and an indented "EOF" is ordinary content.
      if (TrimSpace(line) == anchor && (indented || line == anchor)) break;
      lines.push_back(std::move(line));
    }
    // Removes the indentation shared by the lines that are not blank. With lines indented by 6 and
    // 8 spaces, common is 6 and the second keeps 2. Blank lines are left out of the minimum, as an
    // empty one would bring it down to 0.
    if (indented) {
      size_t common = std::string::npos;
      for (const std::string& l : lines) {
        if (TrimSpace(l).empty()) continue;
        common = std::min(common, l.find_first_not_of(" \t"));
      }
      // With no line but blank ones there is nothing to measure, and 0 leaves them as they are.
      if (common == std::string::npos) common = 0;
      // Only a blank line can be shorter than common, and it becomes empty.
      for (std::string& l : lines) l = l.size() >= common ? l.substr(common) : std::string();
    }
    // Every line gets a newline, the last one too, so "kept" gives "kept\n"; a heredoc without
    // lines gives an empty string.
    for (const std::string& l : lines) t.text += l + "\n";
    t.kind = Tok::kHeredoc;
    return t;
  }

  Result<Token> LexNumber(Token t) {
    const size_t start = pos_;
    if (src_[pos_] == '-' || src_[pos_] == '+') Advance();
    // Takes letters along with digits, so "12abc" is one token and is refused as a whole instead
    // of being split into 12 and abc. A sign inside counts only right after an exponent letter, as
    // in 1e-5. Looking at pos_ - 1 is valid, because a digit or the leading sign has been passed
    // by then.
    while (pos_ < src_.size() &&
           (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '.' ||
            ((src_[pos_] == '-' || src_[pos_] == '+') && (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E')))) {
      Advance();
    }
    t.kind = Tok::kNumber;
    t.text = std::string(src_.substr(start, pos_ - start));
    return t;
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

// Each parse method starts with tok_ on the first token of its construct and, on success, leaves
// it on the token after. A new method must keep to this, or its caller will skip or reread a
// token.
class Parser {
 public:
  explicit Parser(std::string_view src) : lexer_(src) {}

  Result<ConfigNode> ParseFile() {
    // Loads the first token; until then tok_ has its default kind kEof, and the loop in ParseItems
    // would end at once.
    if (Status s = Bump(); !s.ok()) return s;
    ConfigNode root = ConfigNode::Table();
    if (Status s = ParseItems(root, Tok::kEof, 0); !s.ok()) return s;
    return root;
  }

 private:
  // Overwrites tok_, so whatever is still needed of the current token must be copied before the
  // call.
  Status Bump() {
    auto t = lexer_.Next();
    if (!t.ok()) return t.status();
    tok_ = std::move(t).value();
    return Status::Ok();
  }
  Status Unexpected(std::string_view wanted) const {
    return Lexer::Error(tok_.line, tok_.column,
                        "expected " + std::string(wanted) + ", got " + std::string(TokName(tok_.kind)));
  }

  // Adds `value` under `key`: a second table under the same key makes a list of tables; a second value of
  // any other kind is refused.
  Status AddMember(ConfigNode& table, const std::string& key, ConfigNode value, int line, int column) {
    ConfigNode* existing = table.Find(key);
    if (existing == nullptr) {
      table.members.emplace_back(key, std::move(value));
      return Status::Ok();
    }
    if (value.kind == ConfigNode::Kind::kTable) {
      if (existing->kind == ConfigNode::Kind::kTable) {
        // The first table moves into a new list that takes its place under the key, and the new
        // table is then appended below; a third block finds the marked list and is only appended.
        // A list written in brackets has no mark, so a block of the same name after it is refused.
        ConfigNode list = ConfigNode::List();
        list.items.push_back(std::move(*existing));
        *existing = std::move(list);
        existing->b = true;  // marks a list built from repeated blocks
      }
      if (existing->kind == ConfigNode::Kind::kList && existing->b) {
        existing->items.push_back(std::move(value));
        return Status::Ok();
      }
    }
    return Lexer::Error(line, column, "key " + Quote(key) + " given more than once");
  }

  // Items of an object up to `end` (end of file or "}").
  Status ParseItems(ConfigNode& table, Tok end, int depth) {
    while (tok_.kind != end) {
      // Reached only when a "}" is awaited, since at the top level the end of the file ends the
      // loop.
      if (tok_.kind == Tok::kEof) return Unexpected("\"}\"");
      if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kString) return Unexpected("key");
      // Kept because Bump replaces tok_, while a duplicate key, found only after its value is
      // read, must be reported at the key.
      const int line = tok_.line, column = tok_.column;
      std::vector<std::string> keys{tok_.text};
      if (Status s = Bump(); !s.ok()) return s;
      while (tok_.kind == Tok::kIdent || tok_.kind == Tok::kString) {  // block labels
        keys.push_back(tok_.text);
        if (Status s = Bump(); !s.ok()) return s;
      }
      ConfigNode value;
      if (tok_.kind == Tok::kAssign) {
        if (keys.size() != 1) return Lexer::Error(line, column, "a labelled block takes no \"=\"");
        if (Status s = Bump(); !s.ok()) return s;
        auto v = ParseValue(depth + 1);
        if (!v.ok()) return v.status();
        value = std::move(v).value();
      } else if (tok_.kind == Tok::kLBrace) {
        auto v = ParseObject(depth + 1);
        if (!v.ok()) return v.status();
        value = std::move(v).value();
        // Labels nest: Service "a" { } is Service { a { } }.
        for (size_t k = keys.size() - 1; k >= 1; --k) {
          // Labels are wrapped from the last to the first: for Service "a" "b" { } the table of b
          // is built first and then placed in that of a. keys[0] stays out, being the name
          // AddMember uses.
          ConfigNode wrapper = ConfigNode::Table();
          wrapper.members.emplace_back(keys[k], std::move(value));
          value = std::move(wrapper);
        }
      } else {
        return Unexpected("\"=\" or \"{\" after key " + Quote(keys.back()));
      }
      if (Status s = AddMember(table, keys[0], std::move(value), line, column); !s.ok()) return s;
      // The comma is optional, and line ends are plain space to the lexer, so items may also
      // follow each other on one line with nothing between them.
      if (tok_.kind == Tok::kComma) {
        if (Status s = Bump(); !s.ok()) return s;
      }
    }
    return Status::Ok();
  }

  Result<ConfigNode> ParseObject(int depth) {
    // Checked before going deeper, so too many nested braces end in an error; ParseValue does the
    // same for brackets.
    if (depth > kMaxConfigDepth) return Lexer::Error(tok_.line, tok_.column, "nesting too deep");
    if (Status s = Bump(); !s.ok()) return s;  // "{"
    ConfigNode table = ConfigNode::Table();
    if (Status s = ParseItems(table, Tok::kRBrace, depth); !s.ok()) return s;
    if (Status s = Bump(); !s.ok()) return s;  // "}"
    return table;
  }

  Result<ConfigNode> ParseValue(int depth) {
    if (depth > kMaxConfigDepth) return Lexer::Error(tok_.line, tok_.column, "nesting too deep");
    switch (tok_.kind) {
      case Tok::kString:
      case Tok::kHeredoc: {
        ConfigNode n = ConfigNode::String(tok_.text);
        if (Status s = Bump(); !s.ok()) return s;
        return n;
      }
      case Tok::kBool: {
        ConfigNode n = ConfigNode::Bool(tok_.text == "true");
        if (Status s = Bump(); !s.ok()) return s;
        return n;
      }
      case Tok::kNumber: {
        auto n = ParseNumber(tok_);
        if (!n.ok()) return n;
        if (Status s = Bump(); !s.ok()) return s;
        return n;
      }
      case Tok::kLBrace:
        return ParseObject(depth);
      case Tok::kLBrack: {
        if (Status s = Bump(); !s.ok()) return s;
        ConfigNode list = ConfigNode::List();
        // A comma is followed by another look for "]", which is why "[a, b,]" is accepted. "[,]"
        // is not, because ParseValue finds no value at the comma.
        while (tok_.kind != Tok::kRBrack) {
          auto item = ParseValue(depth + 1);
          if (!item.ok()) return item;
          list.items.push_back(std::move(item).value());
          if (tok_.kind == Tok::kComma) {
            if (Status s = Bump(); !s.ok()) return s;
          } else if (tok_.kind != Tok::kRBrack) {
            return Unexpected("\",\" or \"]\"");
          }
        }
        if (Status s = Bump(); !s.ok()) return s;
        return list;
      }
      default:
        return Unexpected("value");
    }
  }

  static Result<ConfigNode> ParseNumber(const Token& t) {
    const std::string& s = t.text;
    // The test for "0x" keeps 0x1E an integer, since its E is a digit and not an exponent.
    const bool is_float = s.find_first_of(".eE") != std::string::npos && s.find("0x") == std::string::npos;
    // strtod and strtoll set errno on failure but do not reset it, so an old value would make a
    // good number look invalid.
    errno = 0;
    char* end = nullptr;
    if (is_float) {
      const double d = std::strtod(s.c_str(), &end);
      // The whole text must be used up, and errno reports a value out of range.
      if (end != s.c_str() + s.size() || errno != 0)
        return Lexer::Error(t.line, t.column, "invalid number " + Quote(s));
      return ConfigNode::Float(d);
    }
    const bool hex = s.find("0x") != std::string::npos || s.find("0X") != std::string::npos;
    // The base is given outright, so a leading zero does not mean octal: 010 is 10. Base 16
    // accepts the "0x" prefix, and 0x1F gives 31. For "12abc" the conversion stops after 12, and
    // the check below refuses it.
    const long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
    if (end != s.c_str() + s.size() || errno != 0) return Lexer::Error(t.line, t.column, "invalid number " + Quote(s));
    return ConfigNode::Int(v);
  }

  Lexer lexer_;
  Token tok_;
};

// Repeated-block lists carry a marker in `b` while parsing; clear it so the tree is plain.
void ClearMarks(ConfigNode& n) {
  // Only lists are ever marked, so b is left alone on nodes of other kinds.
  if (n.kind == ConfigNode::Kind::kList) n.b = false;
  for (auto& item : n.items) ClearMarks(item);
  for (auto& [k, v] : n.members) ClearMarks(v);
}

}  // namespace

Result<ConfigNode> ReadHcl(std::string_view text) {
  Parser parser(text);
  auto root = parser.ParseFile();
  if (root.ok()) ClearMarks(*root);
  return root;
}

}  // namespace yv::conf
