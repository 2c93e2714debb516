/*
 * Reads a .env file and adds its variables to the process environment. LoadDotEnv reads the whole
 * file, has Parser turn it into name and value pairs, settles repeated names, and only then calls
 * setenv, so a syntax error on the last line leaves the environment untouched. Parser walks the
 * text once with a position and a line counter that its helpers share; whatever consumes a newline
 * must also count it, or later errors name the wrong line.
 */
#include "core/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace tw {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// Holds a view, so the text must outlive the parser. Run starts from the current position and
// never rewinds, which makes a parser good for one call.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<DotEnvEntries> Run() {
    DotEnvEntries out;
    while (pos_ < s_.size()) {
      skipBlanks();
      if (atLineEnd()) {
        endLine();
        continue;
      }
      if (s_[pos_] == '#') {
        skipToLineEnd();
        endLine();
        continue;
      }
      // Kept because a quoted value may move line_ on: an unterminated quote is reported where its
      // entry starts, not at the end of the text.
      const int startLine = line_;
      // Only a blank after the word makes it a prefix, so "export=1" and "exported=1" define
      // variables with those names.
      if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && isBlank(s_[pos_ + 6])) {
        pos_ += 6;
        skipBlanks();
      }
      if (pos_ >= s_.size() || !isNameStart(s_[pos_])) return fail(startLine, "expected a variable name");
      size_t nameBegin = pos_;
      while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
      std::string name(s_.substr(nameBegin, pos_ - nameBegin));
      skipBlanks();
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail(startLine, "expected \"=\" after the variable name");
      ++pos_;
      skipBlanks();
      std::string value;
      if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
        char q = s_[pos_++];
        auto v = q == '\'' ? singleQuoted() : doubleQuoted();
        if (!v) return fail(startLine, "unterminated quoted value");
        value = std::move(*v);
        skipBlanks();
        if (!atLineEnd() && s_[pos_] != '#') return fail(line_, "unexpected text after the closing quote");
        skipToLineEnd();
      } else {
        value = unquoted();
      }
      // setenv takes a C string and would silently cut the value at the NUL.
      if (value.find('\0') != std::string::npos) return fail(startLine, "NUL byte in value");
      out.emplace_back(std::move(name), std::move(value));
      endLine();
    }
    return out;
  }

 private:
  std::unexpected<Error> fail(int line, std::string_view what) const {
    return Fail(fmt::format("line {}: {}", line, what));
  }

  bool atLineEnd() const {
    if (pos_ >= s_.size() || s_[pos_] == '\n') return true;
    // A carriage return ends a line only before a newline or at the end of the text; elsewhere it
    // is ordinary content.
    return s_[pos_] == '\r' && (pos_ + 1 == s_.size() || s_[pos_ + 1] == '\n');
  }
  void skipBlanks() {
    while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
  }
  void skipToLineEnd() {
    while (!atLineEnd()) ++pos_;
  }
  // At a line end: steps over it.
  void endLine() {
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size()) {
      ++pos_;
      ++line_;
    }
  }
  void countNewline(char c) {
    if (c == '\n') ++line_;
  }

  std::optional<std::string> singleQuoted() {
    size_t end = s_.find('\'', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string v(s_.substr(pos_, end - pos_));
    for (char c : v) countNewline(c);
    pos_ = end + 1;
    return v;
  }

  std::optional<std::string> doubleQuoted() {
    std::string v;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return v;
      // A backslash as the very last character has nothing to escape; it is added as text and the
      // value then counts as unterminated.
      if (c == '\\' && pos_ < s_.size()) {
        char e = s_[pos_++];
        switch (e) {
          case 'n': v += '\n'; break;
          case 'r': v += '\r'; break;
          case 't': v += '\t'; break;
          case '"':
          case '\\':
          case '$': v += e; break;
          default:
            // Unknown escapes stay as written (Windows paths, regexes).
            v += '\\';
            v += e;
            // The escaped character may itself be a newline, which stays in the value and still
            // has to be counted.
            countNewline(e);
        }
        continue;
      }
      countNewline(c);
      v += c;
    }
    return std::nullopt;
  }

  // To the line end; a # after a blank starts a comment; surrounding blanks dropped.
  std::string unquoted() {
    size_t begin = pos_;
    size_t end = pos_;
    while (!atLineEnd()) {
      char c = s_[pos_];
      // With a|b standing for begin and end, "x#y" stays whole while "x #y" gives "x".
      if (c == '#' && pos_ > begin && isBlank(s_[pos_ - 1])) break;
      // Blanks after "=" were already skipped, so this looks back before the value: "K= #x" is
      // empty, but "K=#x" gives "#x".
      if (c == '#' && pos_ == begin && begin > 0 && isBlank(s_[begin - 1])) break;
      ++pos_;
      // end moves only past non-blank characters, so inner blanks survive and trailing ones fall
      // away.
      if (!isBlank(c)) end = pos_;
    }
    skipToLineEnd();
    return std::string(s_.substr(begin, end - begin));
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<DotEnvEntries> ParseDotEnv(std::string_view text) {
  // A UTF-8 byte-order mark written by some editors.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Parser(text).Run();
}

Status LoadDotEnv(const std::string& path) {
  auto data = readFile(path);
  if (!data) return Fail(data.error());
  auto entries = ParseDotEnv(*data);
  if (!entries) return Fail(entries.error().Wrap(path));
  // Repeats are settled before anything is set. Calling setenv in file order would make the first
  // value win, since the second would find the name already set.
  std::map<std::string, std::string> last;
  for (auto& [k, v] : *entries) last[k] = std::move(v);
  for (const auto& [k, v] : last) {
    if (::getenv(k.c_str()) != nullptr) continue;
    // A failure here stops the loop, and names set in earlier rounds stay set.
    if (::setenv(k.c_str(), v.c_str(), 0) != 0) return Fail(fmt::format("setenv {}: {}", k, std::strerror(errno)));
  }
  return {};
}

}  // namespace tw
