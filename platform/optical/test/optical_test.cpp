/*
 * Checks drives backed by image files, the listing and opening of real devices, the parsing of
 * image drive specs, the sorting of sense codes and the reading of a volume name. The image drive
 * tests write a sparse file under the machine root, describe it in an ImageScript, wrap that in a
 * DriveEntry and open a Drive on it. The entry and the open drive share one ImageMedium, so a test
 * can change the tray, the disc or the faults while the drive stays open. The medium holds its own
 * copy of the script: edits to the local one count only once SetScript hands them over.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/error.h"
#include "platform/optical.h"
#include "platform/testing.h"

namespace platform::optical {
namespace {

class OpticalTest : public platform::testing::MachineRootTest {
 protected:
  // A sparse image of `bytes`, with `marker` written at the start of block 1.
  std::filesystem::path MakeImage(const std::string& name, std::uint64_t bytes) {
    std::filesystem::path path = machine_root() / name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Sets the length without writing data, so the image reads as zeros apart from the marker.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    const char marker[] = "block one";
    // `sizeof marker` is 10 and takes in the closing NUL, which lets a test compare the block it
    // read as a C string.
    EXPECT_EQ(::pwrite(fd, marker, sizeof marker, kBlockSize), static_cast<ssize_t>(sizeof marker));
    ::close(fd);
    return path;
  }

  // Takes the script by value, so the caller's copy stays free for later edits and a further
  // SetScript.
  DriveEntry Entry(ImageScript script) {
    DriveEntry entry;
    entry.letter = 'D';
    // Has to come before the script is moved into the medium on the next line, which may leave its
    // image path empty.
    entry.device = script.image.string();
    entry.medium = std::make_shared<ImageMedium>(std::move(script));
    return entry;
  }
};

TEST_F(OpticalTest, ImageDrive_FollowsItsScriptedTrayAndDisc) {
  ImageScript script;
  script.image = MakeImage("disc.iso", 4 * kBlockSize);
  DriveEntry entry = Entry(script);
  DWORD error = 0;
  std::unique_ptr<Drive> drive = OpenDrive(entry, &error);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->Tray(), TrayState::kDiscOk);
  EXPECT_EQ(drive->Disc(), DiscKind::kData);
  EXPECT_EQ(drive->MediumSize(), 4u * kBlockSize);

  AlignedBuffer buffer(kBlockSize);
  EXPECT_EQ(drive->ReadAt(kBlockSize, buffer.data(), kBlockSize, &error), kBlockSize);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "block one");
  // The image has blocks 0 to 3, so block 4 starts exactly at its end: no bytes, and an
  // end-of-file error rather than a short read.
  EXPECT_EQ(drive->ReadAt(4 * kBlockSize, buffer.data(), kBlockSize, &error), 0u);
  EXPECT_EQ(error, ERROR_HANDLE_EOF);

  for (TrayState tray : {TrayState::kNoDisc, TrayState::kTrayOpen, TrayState::kNotReady}) {
    // Goes through the entry, not the drive: the handle opened earlier must see the new state
    // without being opened again.
    entry.medium->SetTray(tray);
    EXPECT_EQ(drive->Tray(), tray);
    EXPECT_EQ(drive->MediumSize(), 0u);
    EXPECT_EQ(drive->Disc(), DiscKind::kNone);
    EXPECT_EQ(drive->ReadAt(0, buffer.data(), kBlockSize, &error), 0u);
    EXPECT_EQ(error, ERROR_NOT_READY);
  }
  script.audio = true;
  // SetTray changed the medium and not the local script, whose tray is still the initial one.
  // Handing the script over therefore also puts the disc back after the loop's last state,
  // kNotReady.
  entry.medium->SetScript(script);
  EXPECT_EQ(drive->Disc(), DiscKind::kAudio);
  // Its size is a disc's; its data cannot be read.
  EXPECT_EQ(drive->MediumSize(), 4 * kBlockSize);
  EXPECT_EQ(drive->ReadAt(0, buffer.data(), kBlockSize, &error), 0u);
  EXPECT_EQ(error, ERROR_GEN_FAILURE);
}

TEST_F(OpticalTest, ImageDrive_FaultyBlocks) {
  ImageScript script;
  script.image = MakeImage("faults.iso", 8 * kBlockSize);
  // Three kinds of trouble on separate blocks: 2 fails as a plain read error, 3 as copy
  // protection, and 5 reads without error but not the same way twice. Block 4 has none and must
  // still read in full after its neighbours failed.
  script.read_faults = {2};
  script.protected_blocks = {3};
  script.unstable = {5};
  std::unique_ptr<Drive> drive = OpenDrive(Entry(script), nullptr);
  ASSERT_NE(drive, nullptr);
  AlignedBuffer first(kBlockSize), second(kBlockSize);
  DWORD error = 0;
  EXPECT_EQ(drive->ReadAt(2 * kBlockSize, first.data(), kBlockSize, &error), 0u);
  EXPECT_EQ(error, ERROR_CRC);
  EXPECT_FALSE(IsCopyProtectionError(error));
  EXPECT_EQ(drive->ReadAt(3 * kBlockSize, first.data(), kBlockSize, &error), 0u);
  EXPECT_TRUE(IsCopyProtectionError(error));
  EXPECT_EQ(drive->ReadAt(4 * kBlockSize, first.data(), kBlockSize, &error), kBlockSize);

  ASSERT_EQ(drive->ReadAt(5 * kBlockSize, first.data(), kBlockSize, &error), kBlockSize);
  ASSERT_EQ(drive->ReadAt(5 * kBlockSize, second.data(), kBlockSize, &error), kBlockSize);
  // Counts the bytes that differ between the two reads. The script names no flips here, so the
  // three default offsets apply: 0, 1024 and 2048.
  int differing = 0;
  for (DWORD i = 0; i < kBlockSize; ++i)
    differing += first.data()[i] != second.data()[i];
  EXPECT_EQ(differing, 3);

  // The script sets where the second read differs and how much of it comes back.
  script.flips = {kBlockSize - 1};
  // The second read stops one byte short, just before the only flipped offset, so the bytes that
  // do come back equal those of the first read.
  script.short_read = kBlockSize - 1;
  DriveEntry scripted = Entry(script);
  drive = OpenDrive(scripted, nullptr);
  ASSERT_NE(drive, nullptr);
  ASSERT_EQ(drive->ReadAt(5 * kBlockSize, first.data(), kBlockSize, &error), kBlockSize);
  ASSERT_EQ(drive->ReadAt(5 * kBlockSize, second.data(), kBlockSize, &error), kBlockSize - 1);
  EXPECT_EQ(std::memcmp(first.data(), second.data(), kBlockSize - 1), 0);
  // With the short read gone the flipped last byte comes back too, so the pair must now differ
  // there and nowhere else.
  script.short_read.reset();
  scripted.medium->SetScript(script);
  ASSERT_EQ(drive->ReadAt(5 * kBlockSize, first.data(), kBlockSize, &error), kBlockSize);
  ASSERT_EQ(drive->ReadAt(5 * kBlockSize, second.data(), kBlockSize, &error), kBlockSize);
  EXPECT_EQ(std::memcmp(first.data(), second.data(), kBlockSize - 1), 0);
  // A flip inverts all bits of the byte: 0x00 pairs with 0xFF. `~` works on an int, so without the
  // cast the comparison would be with -1 and not 255.
  EXPECT_EQ(static_cast<BYTE>(~first.data()[kBlockSize - 1]), second.data()[kBlockSize - 1]);
}

// Two drives are opened from one entry to show that locks belong to the handle that took them,
// while the medium stays locked as long as either handle holds one.
TEST_F(OpticalTest, RemovalLock_CountsEveryHandleOfTheProcess) {
  ImageScript script;
  script.image = MakeImage("lock.iso", kBlockSize);
  DriveEntry entry = Entry(script);
  std::unique_ptr<Drive> a = OpenDrive(entry, nullptr);
  std::unique_ptr<Drive> b = OpenDrive(entry, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->SetRemovalLock(false));  // holds none
  EXPECT_TRUE(a->SetRemovalLock(true));
  EXPECT_TRUE(b->SetRemovalLock(true));
  EXPECT_TRUE(entry.medium->Locked());
  EXPECT_TRUE(a->SetRemovalLock(false));
  // The one lock of `a` is already given back, and it cannot release the lock that `b` took.
  EXPECT_FALSE(a->SetRemovalLock(false));
  EXPECT_TRUE(entry.medium->Locked()) << "the other handle's lock holds";
  // The lock binds its holder as well: `b` cannot eject while its own lock stands.
  EXPECT_FALSE(b->Eject());
  b.reset();  // closing a handle gives up its locks
  EXPECT_FALSE(entry.medium->Locked());
  EXPECT_TRUE(a->Eject());
  // Counts successful ejects, so the refused attempt through `b` leaves no trace here.
  EXPECT_EQ(entry.medium->Ejects(), 1);
  EXPECT_EQ(a->Tray(), TrayState::kTrayOpen);
}

TEST_F(OpticalTest, ParseImageDrives_Specs) {
  std::string error;
  // Semicolons part the drives, commas the options and colons the values of one option. The blanks
  // around the first semicolon must not end up in the image path.
  auto drives = ParseImageDrives(
      "/a.iso ; /b.iso,tray=open,audio,readfault=1:7,unstable=3,protected=9;"
      "/c.iso,unstable=2,flip=65535:7,shortread=100",
      &error);
  ASSERT_TRUE(drives) << error;
  ASSERT_EQ(drives->size(), 3u);
  EXPECT_EQ((*drives)[0].letter, 'D');
  EXPECT_EQ((*drives)[1].letter, 'E');
  ImageScript a = (*drives)[0].medium->Script();
  ImageScript b = (*drives)[1].medium->Script();
  EXPECT_EQ(a.image, "/a.iso");
  EXPECT_EQ(a.tray, TrayState::kDiscOk);
  EXPECT_FALSE(a.audio);
  EXPECT_EQ(b.tray, TrayState::kTrayOpen);
  EXPECT_TRUE(b.audio);
  EXPECT_EQ(b.read_faults, (std::set<std::uint64_t>{1, 7}));
  EXPECT_EQ(b.unstable, (std::set<std::uint64_t>{3}));
  EXPECT_EQ(b.protected_blocks, (std::set<std::uint64_t>{9}));
  // The first drive names no flips, so it shows the default offsets.
  EXPECT_EQ(a.flips, (std::set<std::uint64_t>{0, 1024, 2048}));
  EXPECT_FALSE(a.short_read);
  ImageScript c = (*drives)[2].medium->Script();
  EXPECT_EQ(c.flips, (std::set<std::uint64_t>{7, 65535}));
  EXPECT_EQ(c.short_read, std::optional<DWORD>(100));

  // Covers unknown values and options, missing or non-numeric numbers, an empty image path and
  // range limits: 65535 is the last flip offset taken, and a short read must lie between 1 and
  // 65535 and be a single value.
  for (const char* bad : {"/a.iso,tray=sideways", "/a.iso,readfault=x",
                          "/a.iso,readfault=", "/a.iso,colour=red", ",audio", "/a.iso,flip=65536",
                          "/a.iso,shortread=0", "/a.iso,shortread=65536", "/a.iso,shortread=1:2"}) {
    // Cleared each time, so that a message left by the previous spec cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(ParseImageDrives(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST_F(OpticalTest, ListMachineDrives_TakesTheOpticalBlockDevicesInNumberOrder) {
  std::filesystem::path sys = machine_root() / "sys";
  // `sda` and `srx` must be left out, the latter because no number follows `sr`. `sr10` tells
  // number order from text order, which would put it before a `sr2`.
  for (const char* name : {"sda", "sr1", "sr0", "sr10", "srx"})
    std::filesystem::create_directories(sys / "block" / name);
  ::setenv("WENDREL_SYSFS_ROOT", sys.c_str(), 1);
  std::vector<DriveEntry> drives = ListMachineDrives();
  ::unsetenv("WENDREL_SYSFS_ROOT");
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].device, "/dev/sr0");
  EXPECT_EQ(drives[0].letter, 'D');
  EXPECT_EQ(drives[1].device, "/dev/sr1");
  EXPECT_EQ(drives[1].letter, 'E');
  EXPECT_EQ(drives[2].device, "/dev/sr10");
  // The letter follows the device number and not the place in the list: 'D' + 10 is 'N', where the
  // third place would give 'F'.
  EXPECT_EQ(drives[2].letter, 'N');
  // A null medium marks a real device; image drives carry one.
  EXPECT_EQ(drives[0].medium, nullptr);
}

TEST_F(OpticalTest, DeviceDrive_OnWhatIsNoOpticalDrive_ReportsNoMedium) {
  DriveEntry missing;
  missing.device = (machine_root() / "sr9").string();
  DWORD error = 0;
  EXPECT_EQ(OpenDrive(missing, &error), nullptr);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

  // A plain file answers none of the drive's requests; where it cannot be opened unbuffered
  // there is nothing more to ask.
  DriveEntry file;
  file.device = MakeImage("plain.bin", kBlockSize).string();
  std::unique_ptr<Drive> drive = OpenDrive(file, &error);
  if (!drive)
    GTEST_SKIP() << "the temporary folder offers no unbuffered reads";
  EXPECT_EQ(drive->Tray(), TrayState::kNoInfo);
  EXPECT_EQ(drive->Disc(), DiscKind::kNoInfo);
  EXPECT_EQ(drive->MediumSize(), 0u);
  EXPECT_FALSE(drive->SetRemovalLock(true));
  // The refused lock must not be counted as held.
  EXPECT_EQ(drive->HeldLocks(), 0);
  EXPECT_FALSE(drive->Eject());
}

// Needs no files, hence a plain TEST. An expected error of 0 means that the sense data is not
// about copy protection.
TEST(OpticalSense, CopyProtectionErrors) {
  struct Case {
    BYTE key, asc, ascq;
    DWORD error;
  } cases[] = {
      {0x05, 0x6F, 0x00, kCssAuthenticationFailure},
      {0x05, 0x6F, 0x03, kCssScrambledSector},
      {0x05, 0x6F, 0x05, kResetsExhausted},
      {0x05, 0x6F, 0x07, kCopyProtectionFailure},
      {0x03, 0x11, 0x00, 0},
      {0x05, 0x24, 0x00, 0},
  };
  for (const Case& c : cases) {
    // The casts to int print the bytes as numbers; streamed as BYTE they would come out as
    // characters.
    EXPECT_EQ(CopyProtectionErrorOfSense(c.key, c.asc, c.ascq), c.error)
        << int(c.key) << "/" << int(c.asc) << "/" << int(c.ascq);
  }
  EXPECT_FALSE(IsCopyProtectionError(0x80030304));
  EXPECT_FALSE(IsCopyProtectionError(0x8003030C));
}

TEST_F(OpticalTest, ReadVolumeName_FromThePrimaryVolumeDescriptor) {
  ImageScript script;
  script.image = MakeImage("named.iso", 64 * 2048);
  // An image without a volume descriptor gives an empty name.
  EXPECT_EQ(ReadVolumeName(*OpenDrive(Entry(script), nullptr)), "");
  char pvd[2048] = {};
  // The fields follow ISO 9660: type 1, the identifier "CD001" at offset 1 and a 32-byte volume
  // name at offset 40, padded with spaces. The 12 characters used here leave 20 spaces, which must
  // be trimmed from the result.
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  std::memset(pvd + 40, ' ', 32);
  std::memcpy(pvd + 40, "WENDREL_DISC", 12);
  // Opened without O_TRUNC, so the image keeps its length while the descriptor goes into sector
  // 16, at byte 32768.
  int fd = ::open(script.image.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, pvd, sizeof pvd, 16 * 2048), static_cast<ssize_t>(sizeof pvd));
  ::close(fd);
  EXPECT_EQ(ReadVolumeName(*OpenDrive(Entry(script), nullptr)), "WENDREL_DISC");
}

}  // namespace
}  // namespace platform::optical
