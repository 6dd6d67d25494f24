/*
 * Turns the text form of the registry into a RegistryTree and back. Parsing goes line by line: a
 * section line moves a current key, creating it when needed, and the value lines after it are read
 * by a LineReader and stored in that key. Formatting walks the tree with a stack and writes the
 * same syntax, using the readable value forms only where the parser can rebuild the exact bytes.
 * Both directions share the root names, the hex digits and the escapes, so a change to the syntax
 * has to be made on both sides.
 */
#include "platform/registry_text.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>
#include <utility>

#include "platform/registry.h"

namespace vxqt::platform {

namespace {

// The position here is the index into RegistryTree::roots, for parsing and formatting alike. A new
// root needs kRootCount raised with it, and reordering changes which slot a name selects.
constexpr const char* kRootNames[RegistryTree::kRootCount] = {
    "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

constexpr char kHex[] = "0123456789ABCDEF";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict check: the lead byte fixes the length and the smallest code point that length may carry,
// then continuation bytes add six bits each. E0 80 80 decodes to 0, below 0x800, and is refused as
// overlong; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, past the end of
// Unicode.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t c, min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t j = 1; j < len; ++j) {
      unsigned char t = static_cast<unsigned char>(s[i + j]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void AppendHexByte(std::string* out, char prefix, unsigned char b) {
  out->push_back(prefix);
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xF]);
}

// "..." with \-escapes; bytes past ASCII stay raw only when the whole text is
// UTF-8, so the file reads well and still keeps any byte.
void AppendQuoted(std::string* out, std::string_view s) {
  // One malformed sequence anywhere makes every high byte of the string an escape. A lone E9
  // becomes \xE9, while C3 A9 stays raw.
  const bool rawHigh = IsValidUtf8(s);
  out->push_back('"');
  for (char ch : s) {
    unsigned char b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out->append("\\\\"); break;
      case '"': out->append("\\\""); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (b < 0x20 || b == 0x7F || (b >= 0x80 && !rawHigh)) {
          out->append("\\x");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

// Percent itself is escaped, so a literal %41 in a name is written %2541 and does not come back as
// A. Raw brackets would collide with the header syntax, and a raw newline would split the line.
void AppendKeyName(std::string* out, std::string_view s) {
  const bool rawHigh = IsValidUtf8(s);
  for (char ch : s) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (ch == '%' || ch == '[' || ch == ']' || ch == '\\' || b < 0x20 || b == 0x7F || (b >= 0x80 && !rawHigh)) {
      AppendHexByte(out, '%', b);
    } else {
      out->push_back(ch);
    }
  }
}

void AppendValue(std::string* out, const RegistryValue& value) {
  if (value.name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(out, value.name);
  }
  out->push_back('=');
  const std::string& d = value.data;
  // The text forms hide one final zero byte that ParseValue puts back, so they fit only data that
  // has it. Earlier zero bytes survive as escapes: 'a', 0, 0 is written as "a\x00". String data
  // without a terminator, empty data included, goes to the hex(N) branch.
  if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && !d.empty() && d.back() == '\0') {
    out->append(value.type == REG_SZ ? "sz:" : "expand:");
    AppendQuoted(out, std::string_view(d).substr(0, d.size() - 1));
  } else if (value.type == REG_DWORD && d.size() == 4) {
    // Little-endian bytes to a number, whatever the host's byte order: 00 00 20 00 becomes
    // dword:00200000. The uint8_t casts keep a negative char from spreading sign bits into the
    // higher bytes.
    uint32_t v = uint32_t(uint8_t(d[0])) | uint32_t(uint8_t(d[1])) << 8 | uint32_t(uint8_t(d[2])) << 16 |
                 uint32_t(uint8_t(d[3])) << 24;
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08X", v);
    out->append(text);
  } else {
    if (value.type == REG_BINARY) {
      out->append("hex:");
    } else {
      char text[24];
      std::snprintf(text, sizeof text, "hex(%X):", unsigned(value.type));
      out->append(text);
    }
    for (size_t i = 0; i < d.size(); ++i) {
      if (i) out->push_back(',');
      unsigned char b = static_cast<unsigned char>(d[i]);
      out->push_back(kHex[b >> 4]);
      out->push_back(kHex[b & 0xF]);
    }
  }
  out->push_back('\n');
}

// A cursor over one line.
class LineReader {
 public:
  // The line is held as a view, so its text must outlive the reader. m_pos never goes past the
  // line's size, which the substr in ConsumeWord relies on, as it throws beyond the end.
  explicit LineReader(std::string_view line) : m_line(line) {}
  bool AtEnd() const { return m_pos >= m_line.size(); }
  char Peek() const { return AtEnd() ? '\0' : m_line[m_pos]; }
  bool Consume(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++m_pos;
    return true;
  }
  bool ConsumeWord(std::string_view word) {
    if (m_line.substr(m_pos, word.size()) != word) return false;
    m_pos += word.size();
    return true;
  }
  void SkipSpaces() {
    while (!AtEnd() && (m_line[m_pos] == ' ' || m_line[m_pos] == '\t')) ++m_pos;
  }
  // A "..." string with its escapes, at most maxSize bytes once decoded.
  bool ReadQuoted(std::string* out, size_t maxSize, std::string* error) {
    if (!Consume('"')) return Fail(error, "expected '\"'");
    out->clear();
    for (;;) {
      if (AtEnd()) return Fail(error, "unterminated string");
      char c = m_line[m_pos++];
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd()) return Fail(error, "unterminated escape");
        char e = m_line[m_pos++];
        switch (e) {
          case '\\': c = '\\'; break;
          case '"': c = '"'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'x': {
            // Exactly two digits are taken, so \x41B is A followed by a plain B.
            int hi = HexDigit(Peek());
            int lo = m_pos + 1 < m_line.size() ? HexDigit(m_line[m_pos + 1]) : -1;
            if (hi < 0 || lo < 0) return Fail(error, "bad \\x escape");
            m_pos += 2;
            c = char(hi << 4 | lo);
            break;
          }
          default: return Fail(error, "unknown escape");
        }
      }
      // Checked before the push, so a string of exactly maxSize decoded bytes passes; an escape
      // such as \x41 counts as one byte.
      if (out->size() >= maxSize) return Fail(error, "string too long");
      out->push_back(c);
    }
  }
  // Comma-separated byte pairs up to the end of the line.
  bool ReadHexBytes(std::string* out, std::string* error) {
    out->clear();
    SkipSpaces();
    // Nothing after the colon means empty data. Once there is a byte, a comma must be followed by
    // another pair, so a trailing comma fails as a bad hex byte.
    if (AtEnd()) return true;
    for (;;) {
      SkipSpaces();
      int hi = HexDigit(Peek());
      int lo = m_pos + 1 < m_line.size() ? HexDigit(m_line[m_pos + 1]) : -1;
      if (hi < 0 || lo < 0) return Fail(error, "bad hex byte");
      m_pos += 2;
      if (out->size() >= REGISTRY_MAX_VALUE_DATA) return Fail(error, "value data too large");
      out->push_back(char(hi << 4 | lo));
      SkipSpaces();
      if (AtEnd()) return true;
      if (!Consume(',')) return Fail(error, "expected ','");
    }
  }
  // Up to maxDigits hex digits, at least one.
  bool ReadHexNumber(uint32_t* out, size_t minDigits, size_t maxDigits, std::string* error) {
    uint32_t v = 0;
    size_t n = 0;
    while (n < maxDigits && HexDigit(Peek()) >= 0) {
      v = v << 4 | uint32_t(HexDigit(Peek()));
      ++m_pos;
      ++n;
    }
    // A digit still waiting after maxDigits means the number is too long. With 8 and 8, as dword:
    // asks, both 1234567 and 123456789 fail; the limit of eight also keeps the shifts within 32
    // bits.
    if (n < minDigits || HexDigit(Peek()) >= 0) return Fail(error, "bad hex number");
    *out = v;
    return true;
  }

  static bool Fail(std::string* error, const char* reason) {
    if (error) *error = reason;
    return false;
  }

 private:
  std::string_view m_line;
  size_t m_pos = 0;
};

struct Counts {
  size_t keys = 0;
  size_t values = 0;
};

// "[ROOT\a\b]": finds or makes the key, and its ancestors.
bool ParseSection(std::string_view inner, RegistryTree* tree, Counts* counts, RegistryKey** current,
                  std::string* error) {
  // Without a backslash cut is npos, substr takes the whole header, and the loop below is skipped:
  // [HKEY_USERS] selects the root itself.
  size_t cut = inner.find('\\');
  int root = RegistryRootIndex(inner.substr(0, cut));
  if (root < 0) return LineReader::Fail(error, "unknown root key");
  RegistryKey* key = &tree->roots[root];
  size_t depth = 0;
  while (cut != std::string_view::npos) {
    inner.remove_prefix(cut + 1);
    cut = inner.find('\\');
    std::string_view part = inner.substr(0, cut);
    std::string name;
    for (size_t i = 0; i < part.size(); ++i) {
      char c = part[i];
      if (c == '%') {
        int hi = i + 1 < part.size() ? HexDigit(part[i + 1]) : -1;
        int lo = i + 2 < part.size() ? HexDigit(part[i + 2]) : -1;
        if (hi < 0 || lo < 0) return LineReader::Fail(error, "bad % escape in key name");
        c = char(hi << 4 | lo);
        i += 2;
      }
      // Tested after decoding, so %5C and %00 are refused as well.
      if (c == '\\' || c == '\0') return LineReader::Fail(error, "forbidden byte in key name");
      name.push_back(c);
    }
    if (name.empty()) return LineReader::Fail(error, "empty key name");
    if (name.size() > REGISTRY_MAX_KEY_NAME) return LineReader::Fail(error, "key name too long");
    if (++depth > REGISTRY_MAX_DEPTH) return LineReader::Fail(error, "keys nested too deep");
    // An existing slot is reused, so a section may appear twice and its values merge, with the
    // first spelling kept. Only new keys count towards the limit, implied ancestors included:
    // [HKEY_USERS\a\b] in an empty tree adds two.
    auto& slot = key->subkeys[RegistryLower(name)];
    if (!slot) {
      if (++counts->keys > kRegistryMaxKeys) return LineReader::Fail(error, "too many keys");
      slot = std::make_unique<RegistryKey>();
      slot->name = std::move(name);
    }
    key = slot.get();
  }
  *current = key;
  return true;
}

// Reads one value line into a local and stores it only after the whole line has been accepted, so
// a syntax error leaves the key's values as they were.
bool ParseValue(std::string_view line, RegistryKey* key, Counts* counts, std::string* error) {
  LineReader in(line);
  RegistryValue value;
  if (!in.Consume('@')) {
    if (!in.ReadQuoted(&value.name, REGISTRY_MAX_VALUE_NAME, error)) return false;
    if (value.name.empty()) return LineReader::Fail(error, "empty value name (use @)");
  }
  in.SkipSpaces();
  if (!in.Consume('=')) return LineReader::Fail(error, "expected '='");
  in.SkipSpaces();
  const bool isSz = in.ConsumeWord("sz:");
  if (isSz || in.ConsumeWord("expand:")) {
    value.type = isSz ? REG_SZ : REG_EXPAND_SZ;
    // One byte is held back for the terminator pushed next, so the data stays within
    // REGISTRY_MAX_VALUE_DATA.
    if (!in.ReadQuoted(&value.data, REGISTRY_MAX_VALUE_DATA - 1, error)) return false;
    value.data.push_back('\0');
  } else if (in.ConsumeWord("dword:")) {
    uint32_t v = 0;
    if (!in.ReadHexNumber(&v, 8, 8, error)) return false;
    value.type = REG_DWORD;
    // Low byte first, the reverse of AppendValue: 00200000 is stored as 00 00 20 00.
    value.data = {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
  } else if (in.ConsumeWord("hex")) {
    value.type = REG_BINARY;
    if (in.Consume('(')) {
      if (!in.ReadHexNumber(&value.type, 1, 8, error)) return false;
      if (!in.Consume(')')) return LineReader::Fail(error, "expected ')'");
    }
    if (!in.Consume(':')) return LineReader::Fail(error, "expected ':'");
    if (!in.ReadHexBytes(&value.data, error)) return false;
  } else {
    return LineReader::Fail(error, "unknown value kind");
  }
  in.SkipSpaces();
  if (!in.AtEnd()) return LineReader::Fail(error, "text after the value");
  auto [it, inserted] = key->values.try_emplace(RegistryLower(value.name));
  if (inserted) {
    if (++counts->values > kRegistryMaxValues) return LineReader::Fail(error, "too many values");
    it->second = std::move(value);
  } else {
    // The last one wins; the first spelling of the name stays.
    it->second.type = value.type;
    it->second.data = std::move(value.data);
  }
  return true;
}

// Dropping '\r' at the end lets files with CRLF line ends parse. Spaces that belong to a value are
// inside its quotes and are not touched.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

RegistryTree::RegistryTree() {
  // FormatRegistryText recognises a root by its name being equal to its path, so these names must
  // stay as set here.
  for (int i = 0; i < kRootCount; ++i) roots[i].name = kRootNames[i];
}

const char* RegistryRootName(int index) {
  return index >= 0 && index < RegistryTree::kRootCount ? kRootNames[index] : nullptr;
}

int RegistryRootIndex(std::string_view name) {
  std::string lower = RegistryLower(name);
  for (int i = 0; i < RegistryTree::kRootCount; ++i) {
    if (lower == RegistryLower(kRootNames[i])) return i;
  }
  return -1;
}

// Only ASCII letters change. Bytes from 0x80 up pass through, so UTF-8 sequences stay whole, and É
// and é remain different names. The subkey and value maps are keyed by this result.
std::string RegistryLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool ParseRegistryText(std::string_view text, RegistryTree* out, std::string* error) {
  if (out == nullptr) return LineReader::Fail(error, "no tree");
  *out = RegistryTree();
  if (text.size() > kRegistryMaxFileSize) return LineReader::Fail(error, "file too large");
  Counts counts;
  RegistryKey* current = nullptr;
  size_t lineNumber = 0;
  std::string reason;
  try {
    while (!text.empty()) {
      ++lineNumber;
      size_t end = text.find('\n');
      std::string_view line = TrimSpaces(text.substr(0, end));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      // Comment lines count in lineNumber but are recognised only by their first character; a ';'
      // after a value is an error.
      if (line.empty() || line.front() == ';' || line.front() == '#') continue;
      bool ok;
      if (line.front() == '[') {
        if (line.size() < 2 || line.back() != ']') {
          ok = LineReader::Fail(&reason, "section header without ']'");
        } else {
          ok = ParseSection(line.substr(1, line.size() - 2), out, &counts, &current, &reason);
        }
      } else if (current == nullptr) {
        ok = LineReader::Fail(&reason, "value before any section");
      } else {
        ok = ParseValue(line, current, &counts, &reason);
      }
      if (!ok) {
        if (error) *error = "line " + std::to_string(lineNumber) + ": " + reason;
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    return LineReader::Fail(error, "out of memory");
  }
  return true;
}

std::string FormatRegistryText(const RegistryTree& tree, size_t* keys, size_t* values) {
  std::string out =
      "; VXQTSrc registry. Written by the registry calls; edit only while no\n"
      "; program uses it. Format: [ROOT\\key\\subkey] sections; @ is the default\n"
      "; value; sz:\"text\" (terminator implied), expand:\"text\", dword:XXXXXXXX,\n"
      "; hex:bytes (binary), hex(TYPE):bytes for any other data.\n";
  size_t keyCount = 0;
  size_t valueCount = 0;
  // Depth-first with an explicit stack: key depth comes from the data.
  struct Pending {
    const RegistryKey* key;
    std::string path;
  };
  std::vector<Pending> stack;
  // Pushed last to first, because the stack pops from the end: HKEY_CLASSES_ROOT comes out first.
  for (int r = RegistryTree::kRootCount - 1; r >= 0; --r) stack.push_back({&tree.roots[r], kRootNames[r]});
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const bool isRoot = item.key->name == item.path;
    // A root without values needs no header, as the parser has it from the start. A subkey gets
    // one even when empty, or it would vanish on reading if it had no children.
    if (!isRoot || !item.key->values.empty()) {
      out += "\n[";
      out += item.path;
      out += "]\n";
    }
    if (!isRoot) ++keyCount;
    for (const auto& [lower, value] : item.key->values) {
      AppendValue(&out, value);
      ++valueCount;
    }
    // Reverse order again, so children are written in map order and each subtree is finished
    // before the next sibling.
    for (auto it = item.key->subkeys.rbegin(); it != item.key->subkeys.rend(); ++it) {
      std::string path = item.path;
      path.push_back('\\');
      AppendKeyName(&path, it->second->name);
      stack.push_back({it->second.get(), std::move(path)});
    }
  }
  if (keys) *keys = keyCount;
  if (values) *values = valueCount;
  return out;
}

}  // namespace vxqt::platform
