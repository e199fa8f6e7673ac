// Loading a document: file, encoding, parse and the checks after the parse.
#include "parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/text.h"
#include "platform/xml.h"

namespace platform::xml {
namespace {

// Turns a path into a checked tree in three steps: ReadDocumentFile fetches the bytes,
// DecodeDocumentBytes makes UTF-8 of them, and ParseDocument parses that text in place and hands
// the tree to Checker. A step that fails fills a LoadFailure and returns false or null. Positions
// in a failure count in the decoded text as it was before parsing, which is why an untouched copy
// travels along with the tree. Checker does more than check: it drops white space outside the
// document element, turns the XML declaration into a processing instruction and decodes the
// references that parsing leaves alone.
class FileDescriptor {
 public:
  // Takes ownership of `fd`. A negative value, from an open that failed, may be held too; the
  // destructor then closes nothing.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // A copy would close the same descriptor twice, and by then the number may belong to another
  // file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The result is always false, so that a caller can report and leave in one statement. The position
// is reset, so none is left over from an earlier failure.
bool Fail(LoadFailure* failure, HRESULT code, std::string reason) {
  failure->code = code;
  failure->reason = std::move(reason);
  failure->where = {};
  return false;
}

// `offset` must count bytes in `text`. The position is set after Fail, which clears it.
bool FailAt(LoadFailure* failure, HRESULT code, std::string reason, std::string_view text,
            std::size_t offset) {
  Fail(failure, code, std::move(reason));
  failure->where = Locate(text, offset);
  return false;
}

bool FailFromErrno(LoadFailure* failure, int error) {
  switch (error) {
    case ENOENT:
      return Fail(failure, kErrorFileNotFound, "The file does not exist.");
    // In these cases the path itself cannot be followed: a part of it is no folder, a name is too
    // long or symbolic links go round in a loop.
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return Fail(failure, kErrorPathNotFound, "The path of the file does not exist.");
    case EACCES:
    case EPERM:
      return Fail(failure, kErrorAccessDenied, "Access to the file is denied.");
    default:
      return Fail(failure, kErrorReadFault,
                  std::string("The file cannot be read: ") + std::strerror(error) + ".");
  }
}

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The encoding an 8-bit document's declaration names; empty without one.
std::string DeclaredEncoding(std::string_view bytes) {
  if (bytes.substr(0, 5) != "<?xml")
    return {};
  // Only the first 1024 bytes are searched. A declaration that does not end within them counts as
  // none, and the caller then takes the text for UTF-8.
  std::string_view declaration = bytes.substr(0, std::min<std::size_t>(bytes.size(), 1024));
  std::size_t end = declaration.find("?>");
  if (end == std::string_view::npos)
    return {};
  declaration = declaration.substr(0, end);
  std::size_t key = declaration.find("encoding");
  if (key == std::string_view::npos)
    return {};
  // Steps over the 8 letters of "encoding". In `<?xml version="1.0" encoding='latin1'?>` the key
  // is at 20, so `i` starts at 28 on the '='. The opening quote is at 29 and the closing one at
  // 36, which leaves the 6 characters from 30.
  std::size_t i = key + 8;
  while (i < declaration.size() && IsXmlSpace(declaration[i]))
    ++i;
  if (i >= declaration.size() || declaration[i] != '=')
    return {};
  ++i;
  while (i < declaration.size() && IsXmlSpace(declaration[i]))
    ++i;
  if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\''))
    return {};
  // Searches for the same kind of quote that opened the value, so the other kind does not end it.
  std::size_t close = declaration.find(declaration[i], i + 1);
  if (close == std::string_view::npos)
    return {};
  return std::string(declaration.substr(i + 1, close - i - 1));
}

// The characters windows-1252 puts at 0x80 to 0x9F; the five it leaves free read as the C1
// controls of ISO-8859-1.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string EightBitToUtf8(std::string_view bytes, bool windows_1252) {
  std::u16string wide;
  wide.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // Outside 0x80 to 0x9F both encodings give a byte the code point of the same number: 0xE9
    // becomes U+00E9. Within the range windows-1252 needs the table: 0x80 takes entry 0, U+20AC.
    if (windows_1252 && byte >= 0x80 && byte < 0xA0) {
      wide.push_back(kWindows1252High[byte - 0x80]);
    } else {
      wide.push_back(byte);
    }
  }
  return platform::Utf16ToUtf8(wide);
}

bool Utf16ToText(std::string_view bytes, bool big_endian, std::string* text, LoadFailure* failure) {
  if (bytes.size() % 2 != 0) {
    return Fail(failure, kErrorEncoding, "The UTF-16 text ends in the middle of a character.");
  }
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto first = static_cast<unsigned char>(bytes[2 * i]);
    auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
    // The bytes 3C 00 give 0x003C, '<', in little-endian order; big-endian text holds the same
    // character as 00 3C.
    units[i] = static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // A low surrogate met here has no partner, since the loop steps over the second half of each
    // good pair. A high one is bad at the end of the text or when no low one follows.
    if (low ||
        (high && (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF))) {
      // Only the good part before the error is converted. Its length in UTF-8 is the offset FailAt
      // needs, as an index into the UTF-16 units would count differently.
      std::string before = platform::Utf16ToUtf8(std::u16string_view(units).substr(0, i));
      return FailAt(failure, kErrorEncoding, "The document is not valid UTF-16 text.", before,
                    before.size());
    }
    if (high)
      ++i;
  }
  *text = platform::Utf16ToUtf8(units);
  return true;
}

bool StartsWith(std::string_view bytes, std::initializer_list<unsigned char> prefix) {
  if (bytes.size() < prefix.size())
    return false;
  std::size_t i = 0;
  for (unsigned char b : prefix) {
    // Without the cast a byte such as 0xFF would be negative where char is signed, and would never
    // equal the prefix.
    if (static_cast<unsigned char>(bytes[i++]) != b)
      return false;
  }
  return true;
}

// DescribeParseFailure handles lack of memory and mismatched end tags before it calls this; other
// statuses without a case here get the general sentence.
std::string_view PugiReason(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_unrecognized_tag:
      return "A tag does not start with a name.";
    case pugi::status_bad_pi:
      return "A processing instruction or the XML declaration is badly formed.";
    case pugi::status_bad_comment:
      return "A comment is badly formed.";
    case pugi::status_bad_cdata:
      return "A CDATA section is badly formed.";
    case pugi::status_bad_doctype:
      return "A document type declaration is badly formed.";
    case pugi::status_bad_pcdata:
      return "Character data is badly formed.";
    case pugi::status_bad_start_element:
      return "A start tag is badly formed.";
    case pugi::status_bad_attribute:
      return "An attribute is badly formed (a value must be in quotes).";
    case pugi::status_bad_end_element:
      return "An end tag is badly formed.";
    default:
      return "The document is not well-formed XML.";
  }
}

// The innermost element still open at `limit`, by a scan of the raw text.
std::string OpenElementAt(std::string_view text, std::size_t limit) {
  // The names are views into `text`, pushed at start tags and popped at end tags, so the last one
  // is the innermost open element.
  std::vector<std::string_view> open;
  std::size_t i = 0;
  // Moves `i` behind the next `end`. If that is missing or starts at or after `limit`, the scan
  // stops at `limit`.
  const auto skip_past = [&](std::string_view end) {
    std::size_t found = text.find(end, i);
    i = (found == std::string_view::npos || found >= limit) ? limit : found + end.size();
  };
  while (i < limit) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      i += 4;
      skip_past("-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      i += 9;
      skip_past("]]>");
      continue;
    }
    // Comments and CDATA sections also begin with "<!", so they must be tested first; a '>' inside
    // them would otherwise end the skip too early.
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      i += 2;
      skip_past(">");
      continue;
    }
    bool closing = rest.starts_with("</");
    std::size_t name_start = i + (closing ? 2 : 1);
    std::size_t j = name_start;
    while (j < limit && !IsXmlSpace(text[j]) && text[j] != '>' && text[j] != '/')
      ++j;
    std::string_view name = text.substr(name_start, j - name_start);
    char quote = 0;
    while (j < limit) {
      char c = text[j];
      // A '>' within quotes belongs to an attribute value: in `<a b="x>y">` only the last one ends
      // the tag.
      if (quote != 0) {
        if (c == quote)
          quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++j;
    }
    // A tag that is not complete before `limit` is not counted as open.
    if (j >= limit)
      break;
    bool empty = text[j - 1] == '/';
    i = j + 1;
    if (closing) {
      // The names are not compared, because the parser has accepted the end tags before the one it
      // reports. For `<a><b></b></c>` with `limit` 10, 'a' and 'b' are pushed, 'b' is popped, and
      // 'a' is the answer.
      if (!open.empty())
        open.pop_back();
    } else if (!empty && !name.empty()) {
      open.push_back(name);
    }
  }
  return open.empty() ? std::string() : std::string(open.back());
}

bool DescribeParseFailure(const pugi::xml_parse_result& result, std::string_view text,
                          LoadFailure* failure) {
  auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(result.offset, 0));
  if (result.status == pugi::status_out_of_memory) {
    return Fail(failure, E_OUTOFMEMORY, "There is not enough memory to load the document.");
  }
  if (result.status != pugi::status_end_element_mismatch) {
    return FailAt(failure, kErrorSyntax, std::string(PugiReason(result.status)), text, offset);
  }
  // pugixml uses one status for two cases. For a wrong end tag the offset is that of its name,
  // right after "</"; otherwise the text ran out with an element still open. The test against
  // text.size() keeps substr from throwing.
  if (offset >= 2 && offset <= text.size() && text.substr(offset - 2, 2) == "</") {
    std::size_t end = offset;
    while (end < text.size() && !IsXmlSpace(text[end]) && text[end] != '>')
      ++end;
    std::string closing(text.substr(offset, end - offset));
    std::string open = OpenElementAt(text, offset - 2);
    std::string reason =
        open.empty() ? "The end tag '" + closing + "' has no start tag."
                     : "The end tag '" + closing + "' does not match the start tag '" + open + "'.";
    // Going back 2 puts the position on the '<' of the end tag.
    return FailAt(failure, kErrorTagMismatch, reason, text, offset - 2);
  }
  std::string open = OpenElementAt(text, text.size());
  return FailAt(failure, kErrorUnclosedElement,
                "The document ends before the element '" + open + "' is closed.", text,
                text.size());
}

// The offset in `original` of the '&' that is the `index`-th character of a value which
// parsing left at `value_offset`: parsing only joins line ends and turns white space into
// blanks, so the count of '&' before it is the same.
std::size_t AmpersandOffset(std::string_view original, std::string_view value,
                            std::ptrdiff_t value_offset, std::size_t index) {
  // A negative offset means the value's place in the text is not known, and the start of the
  // document is reported.
  if (value_offset < 0)
    return 0;
  // Example: in `a&amp;b&x;` the bad '&' has index 7 and one '&' comes before it, so the loop
  // passes one and returns the offset of the second.
  auto before = static_cast<std::size_t>(std::count(value.begin(), value.begin() + index, '&'));
  std::size_t at = static_cast<std::size_t>(value_offset);
  for (std::size_t seen = 0;; ++seen) {
    at = original.find('&', at);
    if (at == std::string_view::npos)
      return static_cast<std::size_t>(value_offset);
    if (seen == before)
      return at;
    ++at;
  }
}

class Checker {
 public:
  Checker(Tree& tree, std::string_view original, LoadFailure* failure)
      : tree_(tree), original_(original), failure_(failure) {}

  // The order matters: the top level is tidied first, and content is looked at only if that
  // succeeds.
  bool Run() { return CheckTopLevel() && CheckContent(); }

 private:
  // The fallback serves callers that subtract a fixed distance from the result: with 2 for a
  // declaration's name or 1 for an element's, the unsigned difference comes to 0 instead of
  // wrapping round.
  std::size_t OffsetOf(const char* text, std::size_t fallback = 0) const {
    std::ptrdiff_t offset = tree_.OffsetOf(text);
    return offset < 0 ? fallback : static_cast<std::size_t>(offset);
  }

  bool FailAtText(HRESULT code, std::string reason, std::size_t offset) {
    return FailAt(failure_, code, std::move(reason), original_, offset);
  }

  bool CheckTopLevel() {
    pugi::xml_node root = tree_.root();
    int elements = 0;
    for (pugi::xml_node child = root.first_child(); child;) {
      // Fetched before the switch, which may remove `child` from the tree.
      pugi::xml_node next = child.next_sibling();
      // The walk ends at the first hidden child, so hidden nodes have to stand behind the
      // document's own.
      if (tree_.IsHidden(child))
        break;
      switch (child.type()) {
        case pugi::node_doctype:
          return FailAtText(kErrorDtdProhibited,
                            "Document type declarations (DTDs) are not allowed.",
                            OffsetOf(child.value()));
        case pugi::node_declaration:
          // At the very start "<?" takes offsets 0 and 1, so the name is at 2. With a line feed
          // before it the name is at 3, and the error is placed at 3 - 2 = 1.
          if (child != root.first_child() || OffsetOf(child.name(), 2) != 2) {
            return FailAtText(kErrorMisplacedDeclaration,
                              "The XML declaration is allowed only at the start of the document.",
                              OffsetOf(child.name(), 2) - 2);
          }
          ToProcessingInstruction(child);
          break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
          // Text made only of white space is removed here whether or not white space is to be
          // preserved; any other text is an error.
          if (!TrimXmlSpace(child.value()).empty()) {
            return FailAtText(kErrorTextOutsideElement,
                              "Text is not allowed outside the document element.",
                              OffsetOf(child.value()));
          }
          root.remove_child(child);
          break;
        case pugi::node_element:
          if (++elements == 2) {
            return FailAtText(kErrorSecondDocumentElement,
                              "The document has more than one document element.",
                              OffsetOf(child.name(), 1) - 1);
          }
          break;
        default:
          break;
      }
      child = next;
    }
    // Parsing in fragment mode accepts a text without an element, so its absence has to be noticed
    // here.
    if (elements == 0) {
      return FailAtText(kErrorNoDocumentElement, "The document has no document element.",
                        original_.size());
    }
    return true;
  }

  // The declaration lives on as the processing instruction it looks like, so that it can be
  // created, moved and removed as one.
  void ToProcessingInstruction(pugi::xml_node declaration) {
    std::string data;
    for (pugi::xml_attribute attribute : declaration.attributes()) {
      if (!data.empty())
        data += ' ';
      // Rebuilt from the parsed attributes, with one blank between them and double quotes
      // throughout: `version='1.0'` becomes `version="1.0"`.
      data += attribute.name();
      data += "=\"";
      data += attribute.value();
      data += '"';
    }
    // The new node goes in front of the declaration to take its place, and the declaration goes
    // last because it marks that place.
    pugi::xml_node pi = tree_.root().insert_child_before(pugi::node_pi, declaration);
    pi.set_name("xml");
    pi.set_value(data.c_str());
    tree_.root().remove_child(declaration);
  }

  bool CheckContent() {
    pugi::xml_node root = tree_.root();
    std::string decoded;
    // Comments, CDATA sections and processing instructions pass untouched, as '&' and ']]>' have
    // no such meaning in them.
    for (pugi::xml_node node = root.first_child(); node; node = NextInSubtree(node, root)) {
      if (node.type() == pugi::node_element) {
        if (!CheckAttributes(node, &decoded))
          return false;
      } else if (node.type() == pugi::node_pcdata) {
        std::string_view value = node.value();
        // Tested before references are decoded, so `]]&gt;` is accepted although it reads as ']]>'
        // afterwards.
        std::size_t cdata_end = value.find("]]>");
        if (cdata_end != std::string_view::npos) {
          return FailAtText(kErrorSyntax, "The text ']]>' is not allowed in character data.",
                            OffsetOf(node.value()) + cdata_end);
        }
        if (value.find('&') != std::string_view::npos) {
          if (!Decode(value, OffsetOf(node.value()), &decoded))
            return false;
          // `value` looks at the old string and must not be used after this.
          node.set_value(decoded.c_str());
        }
      }
    }
    return true;
  }

  bool CheckAttributes(pugi::xml_node element, std::string* decoded) {
    // The views stay good during the loop, since it changes values but not names.
    std::unordered_set<std::string_view> names;
    for (pugi::xml_attribute attribute : element.attributes()) {
      if (!names.insert(attribute.name()).second) {
        return FailAtText(
            kErrorDuplicateAttribute,
            "The attribute '" + std::string(attribute.name()) + "' appears twice in one element.",
            OffsetOf(attribute.name()));
      }
      std::string_view value = attribute.value();
      std::ptrdiff_t value_offset = tree_.OffsetOf(attribute.value());
      // Searched in the raw value: `&lt;` is allowed and becomes '<' only in the decoding below.
      std::size_t lt = value.find('<');
      if (lt != std::string_view::npos) {
        return FailAtText(kErrorSyntax, "The character '<' is not allowed in an attribute value.",
                          value_offset < 0 ? 0 : static_cast<std::size_t>(value_offset) + lt);
      }
      if (value.find('&') != std::string_view::npos) {
        // The offset is passed on signed, so that AmpersandOffset can tell an unknown place from
        // offset 0.
        if (!Decode(value, value_offset, decoded))
          return false;
        attribute.set_value(decoded->c_str());
      }
    }
    return true;
  }

  bool Decode(std::string_view value, std::ptrdiff_t value_offset, std::string* decoded) {
    // DecodeReferences sets `bad` to an index in `value`. Parsing may have shortened the value by
    // joining line ends, so AmpersandOffset maps the index back to the original text.
    std::size_t bad = 0;
    HRESULT code = S_OK;
    std::string reason;
    if (DecodeReferences(value, decoded, &bad, &code, &reason))
      return true;
    return FailAtText(code, std::move(reason),
                      AmpersandOffset(original_, value, value_offset, bad));
  }

  Tree& tree_;
  std::string_view original_;
  LoadFailure* failure_;
};

}  // namespace

bool IsUrl(std::string_view path) {
  // Two slashes or backslashes at the start name another machine, so such paths count as URLs.
  if (path.starts_with("//") || path.starts_with("\\\\"))
    return true;
  std::size_t colon = path.find(':');
  // One letter before the colon is a drive, not a scheme.
  if (colon == std::string_view::npos || colon < 2)
    return false;
  if (!std::isalpha(static_cast<unsigned char>(path[0])))
    return false;
  for (std::size_t i = 1; i < colon; ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

std::string LocalPath(std::string_view path) {
  std::string local(path);
  std::replace(local.begin(), local.end(), '\\', '/');
  return local;
}

bool ReadDocumentFile(std::string_view path, std::string* bytes, LoadFailure* failure) {
  if (IsUrl(path)) {
    return Fail(failure, kErrorNotLocalFile, "Only a file on this machine can be loaded.");
  }
  std::string local = LocalPath(path);
  // The name is passed on as a C string, so a zero byte would cut it short and open a different
  // file.
  if (local.empty() || local.find('\0') != std::string::npos) {
    return Fail(failure, kErrorFileNotFound, "The file does not exist.");
  }
  // Non-blocking, so that a FIFO or device in the place of a file cannot hold the load.
  FileDescriptor fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0)
    return FailFromErrno(failure, errno);
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file examined is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0)
    return FailFromErrno(failure, errno);
  if (S_ISDIR(info.st_mode)) {
    return Fail(failure, kErrorAccessDenied, "The path names a folder, not a file.");
  }
  if (!S_ISREG(info.st_mode)) {
    return Fail(failure, kErrorReadFault, "The path does not name a regular file.");
  }
  const std::string too_large =
      "The document is larger than " + std::to_string(kMaxDocumentBytes / (1024 * 1024)) + " MiB.";
  // Tested before the reserve below, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxDocumentBytes) {
    return Fail(failure, kErrorTooLarge, too_large);
  }
  bytes->clear();
  bytes->reserve(static_cast<std::size_t>(info.st_size));
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      // A read interrupted by a signal has failed for no lasting reason and is tried again.
      if (errno == EINTR)
        continue;
      return FailFromErrno(failure, errno);
    }
    if (n == 0)
      break;
    // The file may grow while it is read.
    if (bytes->size() + static_cast<std::size_t>(n) > kMaxDocumentBytes) {
      return Fail(failure, kErrorTooLarge, too_large);
    }
    bytes->append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

bool DecodeDocumentBytes(std::string_view bytes, std::string* text, LoadFailure* failure) {
  // This must come first: the UTF-32 mark FF FE 00 00 begins with FF FE, the mark of little-endian
  // UTF-16.
  if (StartsWith(bytes, {0xFF, 0xFE, 0x00, 0x00}) || StartsWith(bytes, {0x00, 0x00, 0xFE, 0xFF})) {
    return Fail(failure, kErrorEncoding, "UTF-32 text is not supported.");
  }
  // A byte order mark settles the encoding, whatever the declaration says, and is not part of the
  // text.
  if (StartsWith(bytes, {0xEF, 0xBB, 0xBF})) {
    *text = std::string(bytes.substr(3));
    return true;
  }
  if (StartsWith(bytes, {0xFF, 0xFE}))
    return Utf16ToText(bytes.substr(2), false, text, failure);
  if (StartsWith(bytes, {0xFE, 0xFF}))
    return Utf16ToText(bytes.substr(2), true, text, failure);
  // Without a mark, a zero byte beside the first '<' shows UTF-16 and its byte order; nothing is
  // cut off here.
  if (StartsWith(bytes, {'<', 0x00}))
    return Utf16ToText(bytes, false, text, failure);
  if (StartsWith(bytes, {0x00, '<'}))
    return Utf16ToText(bytes, true, text, failure);
  std::string declared = LowerCase(DeclaredEncoding(bytes));
  // A text without a declaration counts as UTF-8. It is copied unchecked; ParseDocument finds
  // invalid sequences.
  if (declared.empty() || declared == "utf-8" || declared == "utf8" || declared == "utf-16" ||
      declared == "unicode") {
    // A declaration of UTF-16 on 8-bit text is wrong about it; the text tells.
    *text = std::string(bytes);
  } else if (declared == "iso-8859-1" || declared == "latin1" || declared == "latin-1" ||
             declared == "iso8859-1" || declared == "us-ascii" || declared == "ascii") {
    *text = EightBitToUtf8(bytes, false);
  } else if (declared == "windows-1252" || declared == "cp1252") {
    *text = EightBitToUtf8(bytes, true);
  } else {
    // The declaration is read again to quote the name as the document spells it, not in lower
    // case.
    return Fail(failure, kErrorEncoding,
                "The encoding '" + DeclaredEncoding(bytes) + "' is not supported.");
  }
  return true;
}

std::shared_ptr<Tree> ParseDocument(std::string text, bool preserve_white_space,
                                    LoadFailure* failure) {
  bool encoding_error = false;
  // The whole text is tested before parsing, so the later steps can rely on valid UTF-8.
  std::size_t bad = FindInvalidCharacter(text, &encoding_error);
  if (bad != std::string::npos) {
    FailAt(failure, encoding_error ? kErrorEncoding : kErrorInvalidCharacter,
           encoding_error ? "The document is not valid UTF-8 text."
                          : "The document holds a character XML does not allow.",
           text, bad);
    return nullptr;
  }
  // Parsing works in place; the checks report positions in the text as it was.
  const std::string original = text;
  auto tree = std::make_shared<Tree>();
  // pugi::parse_escapes is left out, so references reach Checker undecoded and bad ones can be
  // reported with their place. pugi::parse_doctype is there so that a DTD shows up as a node and
  // is refused; without it pugixml would skip it silently.
  unsigned options = pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol |
                     pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments |
                     pugi::parse_doctype | pugi::parse_fragment;
  if (preserve_white_space)
    options |= pugi::parse_ws_pcdata;
  // The text moves into the tree, so from here on only `original` may be read.
  pugi::xml_parse_result result = tree->LoadInPlace(std::move(text), options);
  if (!result) {
    DescribeParseFailure(result, original, failure);
    return nullptr;
  }
  if (!Checker(*tree, original, failure).Run())
    return nullptr;
  tree->Touch();
  return tree;
}

}  // namespace platform::xml
