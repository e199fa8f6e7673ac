// One named section of an ELF file, found through the section headers without loading the file.
#include "elf_section.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/error.h"

namespace platform {
namespace {

// These bounds limit what a damaged header can make the reader allocate for the name table and the
// section list.
constexpr std::uint64_t kMaxNames = 1024 * 1024;
constexpr std::uint64_t kMaxSections = 65535;

class File {
 public:
  explicit File(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}  // a fifo never blocks
  ~File() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }

  // Reads exactly `size` bytes at `offset`; false past the end or on an error.
  bool Read(std::uint64_t offset, void* data, std::uint64_t size) const {
    auto* out = static_cast<char*>(data);
    while (size > 0) {
      ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR)
        continue;
      // Zero means the file ended before `size` bytes were read, which counts as a failure; a
      // short read merely goes round again.
      if (n <= 0)
        return false;
      out += n, offset += static_cast<std::uint64_t>(n), size -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// `name` is an offset into the name table, not text; `link` is used only in section 0, for the
// index of that table.
struct Section {
  std::uint32_t name;
  std::uint32_t type;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t link;
};

// The section headers of a 32-bit or 64-bit little-endian ELF file, in one shape.
template <class Ehdr, class Shdr>
std::optional<std::vector<Section>> ReadSections(const File& file, std::uint64_t file_size,
                                                 std::uint16_t& names_index) {
  Ehdr header{};
  // Headers are read in steps of sizeof(Shdr), so a file that states another entry size cannot be
  // followed. An e_shoff of 0 means there is no section table.
  if (!file.Read(0, &header, sizeof header) || header.e_shoff == 0 ||
      header.e_shentsize != sizeof(Shdr)) {
    return std::nullopt;
  }
  auto read_one = [&](std::uint64_t index, Section& out) {
    Shdr raw{};
    if (!file.Read(header.e_shoff + index * sizeof(Shdr), &raw, sizeof raw))
      return false;
    out = Section{raw.sh_name, raw.sh_type, raw.sh_offset, raw.sh_size, raw.sh_link};
    return true;
  };
  // Objects with very many sections keep the count and the names index in section 0.
  std::uint64_t count = header.e_shnum;
  std::uint64_t names = header.e_shstrndx;
  Section first{};
  if (!read_one(0, first))
    return std::nullopt;
  if (count == 0)
    count = first.size;
  if (names == SHN_XINDEX)
    names = first.link;
  if (count == 0 || count > kMaxSections || names >= count ||
      header.e_shoff + count * sizeof(Shdr) > file_size) {
    return std::nullopt;
  }
  std::vector<Section> sections(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!read_one(i, sections[i]))
      return std::nullopt;
  }
  // The cast loses nothing: `names` is below `count`, which is at most 65535.
  names_index = static_cast<std::uint16_t>(names);
  return sections;
}

}  // namespace

DWORD ReadElfSection(const std::filesystem::path& path, std::string_view section,
                     std::uint64_t max_size, std::string& bytes, bool& program) {
  File file(path);
  if (file.fd() < 0)
    return Win32ErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0)
    return Win32ErrorFromErrno(errno);
  // Checked on the open descriptor, so the answer is about the very file that is read.
  if (!S_ISREG(st.st_mode))
    return ERROR_BAD_FORMAT;
  auto file_size = static_cast<std::uint64_t>(st.st_size);

  unsigned char ident[EI_NIDENT] = {};
  // Only little-endian files pass, because header fields are used as read, without swapping bytes.
  if (!file.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
      ident[EI_DATA] != ELFDATA2LSB) {
    return ERROR_BAD_FORMAT;
  }
  std::uint16_t names_index = 0;
  std::optional<std::vector<Section>> sections;
  // Any other class leaves `sections` empty and ends as ERROR_BAD_FORMAT.
  if (ident[EI_CLASS] == ELFCLASS64) {
    sections = ReadSections<Elf64_Ehdr, Elf64_Shdr>(file, file_size, names_index);
  } else if (ident[EI_CLASS] == ELFCLASS32) {
    sections = ReadSections<Elf32_Ehdr, Elf32_Shdr>(file, file_size, names_index);
  }
  if (!sections)
    return ERROR_BAD_FORMAT;

  const Section& names = (*sections)[names_index];
  if (names.size > kMaxNames || names.offset + names.size > file_size)
    return ERROR_BAD_FORMAT;
  std::string name_table(names.size, '\0');
  if (!file.Read(names.offset, name_table.data(), names.size))
    return ERROR_BAD_FORMAT;
  // An offset past the table gives an empty name. A name that runs to the table's end without a
  // NUL is stopped by the string's own terminator.
  auto name_of = [&](const Section& s) {
    if (s.name >= name_table.size())
      return std::string_view();
    return std::string_view(name_table.c_str() + s.name);
  };

  // Set only from here on: earlier failures leave the caller's value untouched, while a missing
  // section still reports it.
  program = false;
  const Section* record = nullptr;
  // The loop goes on after a match, since .interp may come later; of several sections with the
  // same name the first is used.
  for (const Section& s : *sections) {
    if (name_of(s) == ".interp")
      program = true;
    if (name_of(s) == section && record == nullptr)
      record = &s;
  }
  // A SHT_NOBITS section, such as .bss, has a size but no bytes in the file, so it is treated as
  // absent.
  if (record == nullptr || record->type == SHT_NOBITS)
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (record->size > max_size || record->offset + record->size > file_size) {
    return ERROR_BAD_FORMAT;
  }
  // Replaced only now, after the size has passed `max_size`; if the read then fails, the contents
  // mean nothing.
  bytes.assign(record->size, '\0');
  return file.Read(record->offset, bytes.data(), record->size) ? ERROR_SUCCESS : ERROR_BAD_FORMAT;
}

}  // namespace platform
