// Writing a tree out as markup and saving documents.
#include "writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "parser.h"
#include "platform/xml.h"
#include "xml_text.h"

namespace platform::xml {
namespace {

// Turns a tree into markup, either as a string for one node or as a file that takes the place of
// an earlier one. Both paths collect pugixml's output in a std::string through StringWriter, which
// appends to a string it does not own, so that string must outlive the writer. A save builds the
// whole text in memory, rewriting the declaration's encoding on the way, and hands it to
// ReplaceFile last, so a refused path leaves the disk untouched.
class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  void write(const void* data, size_t size) override {
    out_->append(static_cast<const char*>(data), size);
  }

 private:
  std::string* out_;
};

// Tab, line feed and carriage return become character references because a parser turns the
// literal characters in an attribute value into spaces. An apostrophe needs no escape, as
// NodeMarkup puts the value in double quotes.
void AppendAttributeValue(std::string_view value, std::string* out) {
  for (char c : value) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\t':
        *out += "&#9;";
        break;
      case '\n':
        *out += "&#10;";
        break;
      case '\r':
        *out += "&#13;";
        break;
      default:
        out->push_back(c);
    }
  }
}

// The test is for a processing instruction named "xml", not for pugixml's own declaration node
// type, so the data is one string that DeclarationAsUtf8 can edit.
bool IsDeclaration(pugi::xml_node node) {
  return node.type() == pugi::node_pi && std::strcmp(node.name(), "xml") == 0;
}

// The declaration's data with its encoding, if it names one, made UTF-8.
std::string DeclarationAsUtf8(std::string_view data) {
  std::size_t key = data.find("encoding");
  if (key == std::string_view::npos)
    return std::string(data);
  // 8 is the length of "encoding". For `version="1.0" encoding="UTF-16"` the key is at 14, the '='
  // at 22, the opening quote at 23 and the closing one at 30; characters 24 to 29 are replaced.
  std::size_t i = key + 8;
  while (i < data.size() && IsXmlSpace(data[i]))
    ++i;
  if (i >= data.size() || data[i] != '=')
    return std::string(data);
  ++i;
  while (i < data.size() && IsXmlSpace(data[i]))
    ++i;
  if (i >= data.size() || (data[i] != '"' && data[i] != '\''))
    return std::string(data);
  std::size_t close = data.find(data[i], i + 1);
  if (close == std::string_view::npos)
    return std::string(data);
  return std::string(data.substr(0, i + 1)) + "UTF-8" + std::string(data.substr(close));
}

HRESULT FromErrno(int error) {
  return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(error));
}

// Writes `text` to a new file beside `path` and renames it over `path`.
HRESULT ReplaceFile(const std::string& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::path target(path);
  // lstat looks at a link itself where stat would follow it. A failure leaves `exists` false, and
  // the file is then created as new.
  struct stat existing {};
  bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (exists && S_ISLNK(existing.st_mode)) {
    // Saving through a link replaces the file it names, not the link.
    target = std::filesystem::canonical(target, ec);
    if (ec)
      return FromErrno(ec.value());
    // `existing` described the link until here; the mode and owner to keep are those of the file
    // it names.
    exists = ::stat(target.c_str(), &existing) == 0;
  }
  if (exists && S_ISDIR(existing.st_mode))
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty())
    folder = ".";
  // The temporary file shares the target's folder because rename works within one file system. For
  // "d/a.xml" the pattern is "d/.a.xml.XXXXXX", and mkostemp overwrites the X's in place.
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return FromErrno(errno);
  HRESULT hr = S_OK;
  const char* data = text.data();
  std::size_t left = text.size();
  // write may take fewer bytes than asked, so the loop advances by what was taken. EINTR leaves
  // `hr` and `data` as they were, which repeats the call.
  while (left > 0 && SUCCEEDED(hr)) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno != EINTR)
        hr = FromErrno(errno);
      continue;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (SUCCEEDED(hr)) {
    mode_t mode = exists ? (existing.st_mode & 07777) : 0644;
    if (exists) {
      // Keeps the owner where the caller may give it (root saving another user's file).
      (void)::fchown(fd, existing.st_uid, existing.st_gid);
    }
    // The mode is set after fchown because a change of owner can clear the set-user and set-group
    // bits. fsync comes before the rename so that the new name does not reach the disk ahead of
    // its contents.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
      hr = FromErrno(errno);
  }
  if (::close(fd) != 0 && SUCCEEDED(hr))
    hr = FromErrno(errno);
  if (SUCCEEDED(hr) && ::rename(temporary.c_str(), target.c_str()) != 0)
    hr = FromErrno(errno);
  if (FAILED(hr))
    ::unlink(temporary.c_str());
  return hr;
}

}  // namespace

std::string NodeMarkup(const Tree& tree, const NodeRef& ref) {
  std::string out;
  if (ref.IsAttribute()) {
    out += ref.attr.name();
    out += "=\"";
    AppendAttributeValue(ref.attr.value(), &out);
    out += '"';
    return out;
  }
  StringWriter writer(&out);
  if (ref.node == tree.root()) {
    for (pugi::xml_node child : tree.Children(ref.node)) {
      child.print(writer, "", pugi::format_raw);
      out += '\n';
    }
    return out;
  }
  ref.node.print(writer, "", pugi::format_raw);
  return out;
}

HRESULT SaveDocument(const Tree& tree, std::string_view path, bool indent) {
  if (path.empty())
    return E_INVALIDARG;
  if (IsUrl(path))
    return kErrorNotLocalFile;
  std::string local = LocalPath(path);
  // The system calls take C strings and would stop at an embedded null, saving under a shorter
  // name than the caller gave.
  if (local.find('\0') != std::string::npos)
    return E_INVALIDARG;
  std::string text;
  StringWriter writer(&text);
  for (pugi::xml_node child : tree.Children(tree.root())) {
    if (IsDeclaration(child)) {
      text += "<?xml ";
      text += DeclarationAsUtf8(child.value());
      text += "?>\n";
    } else if (indent) {
      // The indented format ends each top-level node with its own line end; the raw one does not,
      // so the other branch adds it.
      child.print(writer, "\t", pugi::format_indent);
    } else {
      child.print(writer, "", pugi::format_raw);
      text += '\n';
    }
  }
  return ReplaceFile(local, text);
}

}  // namespace platform::xml
