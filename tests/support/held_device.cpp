/*
 * Mounts a FUSE folder whose requests can be answered from memory or left waiting, to stand for a
 * device that stalls. The constructor opens /dev/fuse, mounts it and, unless it starts held, runs
 * a thread in Folder::run(), which reads requests one by one and passes them to Folder::answer(),
 * which works on the node map and replies. hold() makes that thread stop reading, so later
 * requests wait in the kernel. HeldDevice::answer() ends the thread, closes the device and
 * unmounts. One mutex guards the nodes and the flags shared between the test's threads and the
 * device's.
 */
#include "support/held_device.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace tf::test {

namespace {

constexpr std::uint64_t ROOT = FUSE_ROOT_ID;
// Told to the kernel in the reply to FUSE_INIT, so a write request's data fits the buffer sized
// from it.
constexpr std::uint32_t MAX_WRITE = 128 * 1024;
// A request and its data, with room to spare: the kernel refuses a read of the device with less.
constexpr std::size_t REQUEST_BUFFER = MAX_WRITE + 64 * 1024;
// How long hold() waits for the device's thread to finish the answer under way.
constexpr std::chrono::seconds HOLD_BOUND{10};

template <typename T>
T read_as(const char* bytes) {
  // Copying avoids reading a struct through a pointer that may not be aligned for it. The caller
  // must have sizeof(T) readable bytes at `bytes`.
  T value{};
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

// The small folder in memory the device answers as until it holds: one
// thread reads its requests and answers each at once. Names and attributes
// are never cached by the kernel, so that every look asks the device, as
// every look waits once it holds.
struct HeldDevice::Folder {
  struct Node {
    // Zero for the root and for a removed node, and no node has that id, so neither turns up in a
    // lookup or a listing.
    std::uint64_t parent = 0;
    std::string name;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string data;  // a file's bytes, a link's target
  };

  Folder(int device_fd, int wake_fd) : device(device_fd), wake(wake_fd) {
    // The root must exist before the first request, as lookups start from it. It belongs to the
    // user running the test, so that user may create files in it.
    nodes[ROOT] = Node{0, "", S_IFDIR | 0755, ::getuid(), ::getgid(), {}};
  }
  // The eventfd belongs to this object; the device descriptor does not and is closed by
  // HeldDevice::answer().
  ~Folder() { ::close(wake); }

  void run();
  void answer(const char* request, std::size_t length);
  void reply(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0);
  void reply_entry(std::uint64_t unique, std::uint64_t node);
  void reply_attr(std::uint64_t unique, std::uint64_t node);
  void reply_read(std::uint64_t unique, std::uint64_t node, const char* body);
  void reply_directory(std::uint64_t unique, std::uint64_t node, const char* body);
  fuse_attr attributes(std::uint64_t node) const;
  std::uint64_t child(std::uint64_t parent, std::string_view name) const;
  // Like remove() and rename(), returns 0 or a positive errno value, which reply() negates for the
  // kernel. `made` is set only on success.
  int make(std::uint64_t parent, std::string_view name, std::uint32_t mode, const fuse_in_header& header,
           std::uint64_t& made);
  int remove(std::uint64_t parent, std::string_view name, bool folder);
  int rename(std::uint64_t parent, std::string_view name, std::uint64_t new_parent, std::string_view new_name,
             std::uint32_t flags);
  void write(std::uint64_t unique, std::uint64_t node, const char* body, std::size_t length);
  void set_attributes(std::uint64_t unique, std::uint64_t node, const char* body);
  void wake_up() {
    // Adds to the eventfd's counter, which ends the thread's poll even when the wake comes just
    // before the poll begins.
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  const int device;
  const int wake;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable changed;
  // Set by hold() as a request; `still` is the thread's confirmation that it has stopped
  // answering.
  bool holding = false;
  bool still = false;  // the thread answers nothing more
  bool stopping = false;
  std::map<std::uint64_t, Node> nodes;
  // Ids only grow and are never reused, so an id the kernel still remembers cannot come to mean
  // another file.
  std::uint64_t next_node = ROOT + 1;
  std::uint64_t next_handle = 1;
  const std::time_t began = std::time(nullptr);
};

void HeldDevice::Folder::run() {
  std::vector<char> buffer(REQUEST_BUFFER);
  while (true) {
    bool hold = false;
    {
      std::lock_guard lock(mutex);
      // The flags are read anew before each poll. Whoever sets one must call wake_up() afterwards,
      // or the thread may sleep on without seeing it.
      if (stopping) break;
      hold = holding;
      if (hold && !still) {
        // Reached only between requests, so once hold() sees this flag no answer is under way.
        still = true;
        changed.notify_all();
      }
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {device, POLLIN, 0}};
    // While holding, just the first descriptor is polled: requests stay unread in the device, but
    // the thread can still be told to stop.
    if (::poll(fds, hold ? 1 : 2, -1) < 0) continue;
    if (fds[0].revents != 0) {
      // Reading sets the counter back to zero; without it the poll would return at once again and
      // again.
      std::uint64_t count = 0;
      (void)!::read(wake, &count, sizeof count);
      continue;
    }
    if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;  // unmounted
    const ssize_t got = ::read(device, buffer.data(), buffer.size());
    if (got < 0 && errno == ENODEV) break;
    // The device is non-blocking, so a request withdrawn after the poll gives -1 here, and the
    // loop simply polls again.
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
    // Held for the whole answer, so content() never sees a request half carried out.
    std::lock_guard lock(mutex);
    answer(buffer.data(), static_cast<std::size_t>(got));
  }
  // A thread that ends, for instance because the folder was unmounted, answers nothing more
  // either; saying so spares hold() its full wait.
  std::lock_guard lock(mutex);
  still = true;
  changed.notify_all();
}

// Sends header and body in a single writev, because the device takes one whole reply per write.
// The kernel wants errors negative and without a body: ENOENT goes out as -2 with a length of 16,
// the header alone.
void HeldDevice::Folder::reply(std::uint64_t unique, int error, const void* body, std::size_t size) {
  if (error != 0) size = 0;
  fuse_out_header header{static_cast<std::uint32_t>(sizeof(fuse_out_header) + size), -error, unique};
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
  (void)!::writev(device, parts, size > 0 ? 2 : 1);
}

fuse_attr HeldDevice::Folder::attributes(std::uint64_t node) const {
  // at() throws for an unknown id, so callers must have found or made the node first.
  const Node& n = nodes.at(node);
  fuse_attr attr{};
  attr.ino = node;
  attr.size = n.data.size();
  // Counted in 512-byte units, rounded up: 513 bytes give 1024 / 512 = 2 blocks, and an empty file
  // gives 0.
  attr.blocks = (n.data.size() + 511) / 512;
  attr.atime = attr.mtime = attr.ctime = static_cast<std::uint64_t>(began);
  attr.mode = n.mode;
  attr.nlink = S_ISDIR(n.mode) ? 2 : 1;
  attr.uid = n.uid;
  attr.gid = n.gid;
  attr.blksize = 4096;
  return attr;
}

void HeldDevice::Folder::reply_entry(std::uint64_t unique, std::uint64_t node) {
  // The validity times stay zero, which is what keeps the kernel from caching the name or its
  // attributes.
  fuse_entry_out entry{};
  entry.nodeid = node;
  entry.attr = attributes(node);
  reply(unique, 0, &entry, sizeof entry);
}

void HeldDevice::Folder::reply_attr(std::uint64_t unique, std::uint64_t node) {
  fuse_attr_out out{};
  out.attr = attributes(node);
  reply(unique, 0, &out, sizeof out);
}

std::uint64_t HeldDevice::Folder::child(std::uint64_t parent, std::string_view name) const {
  for (const auto& [id, node] : nodes) {
    if (node.parent == parent && node.name == name) return id;
  }
  // Zero can stand for "not found" because ids start at ROOT, which is 1.
  return 0;
}

int HeldDevice::Folder::make(std::uint64_t parent, std::string_view name, std::uint32_t mode,
                             const fuse_in_header& header, std::uint64_t& made) {
  if (!nodes.contains(parent) || !S_ISDIR(nodes[parent].mode)) return ENOTDIR;
  if (child(parent, name) != 0) return EEXIST;
  made = next_node++;
  // The owner is the user and group of the process that made the request, as the kernel put them
  // in its header.
  nodes[made] = Node{parent, std::string(name), mode, header.uid, header.gid, {}};
  return 0;
}

int HeldDevice::Folder::remove(std::uint64_t parent, std::string_view name, bool folder) {
  const std::uint64_t node = child(parent, name);
  if (node == 0) return ENOENT;
  // rmdir on something other than a folder gives ENOTDIR, and unlink on a folder gives EISDIR.
  if (folder != S_ISDIR(nodes[node].mode)) return folder ? ENOTDIR : EISDIR;
  if (folder) {
    for (const auto& [id, n] : nodes)
      if (n.parent == node) return ENOTEMPTY;
  }
  // The kernel may still name a removed file open somewhere: it is only unnamed.
  nodes[node].parent = 0;
  // The node stays in the map, so reads and writes by its id go on working for a process that has
  // it open.
  nodes[node].name.clear();
  return 0;
}

int HeldDevice::Folder::rename(std::uint64_t parent, std::string_view name, std::uint64_t new_parent,
                               std::string_view new_name, std::uint32_t flags) {
  const std::uint64_t node = child(parent, name);
  if (node == 0) return ENOENT;
  // Renaming a node onto its own name skips this block; otherwise it would remove itself.
  if (const std::uint64_t there = child(new_parent, new_name); there != 0 && there != node) {
    if ((flags & RENAME_NOREPLACE) != 0) return EEXIST;
    if (S_ISDIR(nodes[there].mode) && !S_ISDIR(nodes[node].mode)) return EISDIR;
    // An existing target is replaced through remove(), so a folder that still has entries refuses
    // the rename with ENOTEMPTY before anything has changed.
    if (const int refused = remove(new_parent, new_name, S_ISDIR(nodes[there].mode)); refused != 0)
      return refused;
  }
  nodes[node].parent = new_parent;
  nodes[node].name = std::string(new_name);
  return 0;
}

void HeldDevice::Folder::write(std::uint64_t unique, std::uint64_t node, const char* body,
                               std::size_t length) {
  const auto in = read_as<fuse_write_in>(body);
  // The size the request claims must fit in the bytes that came with it, or the copy below would
  // read past them.
  if (sizeof in + in.size > length || !nodes.contains(node)) return reply(unique, EIO);
  std::string& data = nodes[node].data;
  // A write beyond the end fills the gap with zeros: 2 bytes at offset 5 of a 3-byte file make it
  // 7 long, with bytes 3 and 4 zero.
  if (data.size() < in.offset + in.size) data.resize(in.offset + in.size, '\0');
  data.replace(in.offset, in.size, body + sizeof in, in.size);
  fuse_write_out out{in.size, 0};
  reply(unique, 0, &out, sizeof out);
}

void HeldDevice::Folder::set_attributes(std::uint64_t unique, std::uint64_t node, const char* body) {
  const auto in = read_as<fuse_setattr_in>(body);
  Node& n = nodes[node];
  // The file type bits are kept; a chmod replaces only the permission bits.
  if ((in.valid & FATTR_MODE) != 0) n.mode = (n.mode & S_IFMT) | (in.mode & 07777);
  if ((in.valid & FATTR_UID) != 0) n.uid = in.uid;
  if ((in.valid & FATTR_GID) != 0) n.gid = in.gid;
  if ((in.valid & FATTR_SIZE) != 0) n.data.resize(in.size, '\0');
  reply_attr(unique, node);
}

void HeldDevice::Folder::reply_read(std::uint64_t unique, std::uint64_t node, const char* body) {
  const auto in = read_as<fuse_read_in>(body);
  const std::string& data = nodes[node].data;
  // Both values are clamped to the data. With 10 bytes, a read of 4 at offset 8 gives 2, and one
  // at offset 12 gives none, which the reader sees as the end.
  const std::size_t from = std::min<std::size_t>(in.offset, data.size());
  const std::size_t size = std::min<std::size_t>(in.size, data.size() - from);
  reply(unique, 0, data.data() + from, size);
}

// Entries from the offset on (their index), as many as fit.
void HeldDevice::Folder::reply_directory(std::uint64_t unique, std::uint64_t node, const char* body) {
  const auto in = read_as<fuse_read_in>(body);
  std::vector<char> out;
  std::uint64_t index = 0;
  for (const auto& [id, n] : nodes) {
    if (n.parent != node || id == ROOT) continue;
    // After the increment, index is the offset from which the next entry follows. With offset 1
    // the first entry is skipped and the second goes out carrying 2, where the kernel resumes.
    if (index++ < in.offset) continue;
    // Records are padded to 8 bytes: a 3-letter name takes 24 + 3 = 27, rounded up to 32.
    const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + n.name.size());
    if (out.size() + size > in.size) break;
    std::vector<char> record(size, '\0');
    // The shift turns the mode's type bits into a directory entry type: S_IFDIR, octal 040000,
    // becomes 4, which is DT_DIR.
    fuse_dirent entry{id, index, static_cast<std::uint32_t>(n.name.size()), (n.mode & S_IFMT) >> 12};
    std::memcpy(record.data(), &entry, FUSE_NAME_OFFSET);
    std::memcpy(record.data() + FUSE_NAME_OFFSET, n.name.data(), n.name.size());
    out.insert(out.end(), record.begin(), record.end());
  }
  reply(unique, 0, out.data(), out.size());
}

void HeldDevice::Folder::answer(const char* request, std::size_t length) {
  const auto header = read_as<fuse_in_header>(request);
  if (header.len > length) return;
  const char* body = request + sizeof header;
  const std::size_t body_length = header.len - sizeof header;
  const std::uint64_t node = header.nodeid;
  const std::uint64_t unique = header.unique;
  // The name after a request's fixed part.
  auto name_after = [&](std::size_t fixed) {
    // Names in a request end with a zero byte, where the view stops. A request with nothing after
    // its fixed part gives an empty name.
    return fixed < body_length ? std::string_view(body + fixed) : std::string_view();
  };
  const bool known = nodes.contains(node);
  switch (header.opcode) {
    case FUSE_INIT: {
      const auto in = read_as<fuse_init_in>(body);
      // The flags stay zero, so none of the optional features the kernel offers is accepted.
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = in.max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = MAX_WRITE;
      out.time_gran = 1;
      return reply(unique, 0, &out, sizeof out);
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return;  // never answered
    case FUSE_DESTROY:
    case FUSE_ACCESS:
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
      // Nothing is left to do for these: written bytes are already in the node, and an open handle
      // has no state of its own.
      return reply(unique, 0);
    default:
      break;
  }
  // The cases below use nodes[node], which would insert an empty node for an unknown id. FUSE_INIT
  // does not name a node, so it is handled before this check.
  if (!known) return reply(unique, ENOENT);
  switch (header.opcode) {
    case FUSE_LOOKUP: {
      const std::uint64_t found = child(node, name_after(0));
      return found == 0 ? reply(unique, ENOENT) : reply_entry(unique, found);
    }
    case FUSE_GETATTR:
      return reply_attr(unique, node);
    case FUSE_SETATTR:
      return set_attributes(unique, node, body);
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      // The handle is just a fresh number; reads and writes find their data by node id.
      fuse_open_out out{next_handle++, 0, 0};
      return reply(unique, 0, &out, sizeof out);
    }
    case FUSE_CREATE: {
      const auto in = read_as<fuse_create_in>(body);
      std::uint64_t made = 0;
      if (const int refused =
              make(node, name_after(sizeof in), S_IFREG | (in.mode & ~in.umask & 07777), header, made);
          refused != 0)
        return reply(unique, refused);
      // The kernel expects the entry and the open reply back to back in one body, since this
      // request both makes and opens the file.
      struct {
        fuse_entry_out entry;
        fuse_open_out open;
      } out{};
      out.entry.nodeid = made;
      out.entry.attr = attributes(made);
      out.open.fh = next_handle++;
      return reply(unique, 0, &out, sizeof out);
    }
    case FUSE_MKNOD:
    case FUSE_MKDIR: {
      std::uint32_t mode = 0;
      std::size_t fixed = 0;
      if (header.opcode == FUSE_MKDIR) {
        const auto in = read_as<fuse_mkdir_in>(body);
        // Permissions lose the bits in the caller's umask: 0777 with a umask of 022 gives 0755.
        mode = S_IFDIR | (in.mode & ~in.umask & 07777);
        fixed = sizeof in;
      } else {
        const auto in = read_as<fuse_mknod_in>(body);
        mode = (in.mode & S_IFMT) | (in.mode & ~in.umask & 07777);
        fixed = sizeof in;
      }
      std::uint64_t made = 0;
      if (const int refused = make(node, name_after(fixed), mode, header, made); refused != 0)
        return reply(unique, refused);
      return reply_entry(unique, made);
    }
    case FUSE_SYMLINK: {
      const std::string_view name = name_after(0);
      // The request carries two strings, each ended by a zero byte: after the name "ln" the target
      // starts at offset 3.
      const std::string_view target = name_after(name.size() + 1);
      std::uint64_t made = 0;
      if (const int refused = make(node, name, S_IFLNK | 0777, header, made); refused != 0)
        return reply(unique, refused);
      nodes[made].data = std::string(target);
      return reply_entry(unique, made);
    }
    case FUSE_READLINK:
      return reply(unique, 0, nodes[node].data.data(), nodes[node].data.size());
    case FUSE_UNLINK:
    case FUSE_RMDIR:
      return reply(unique, remove(node, name_after(0), header.opcode == FUSE_RMDIR));
    case FUSE_RENAME: {
      const auto in = read_as<fuse_rename_in>(body);
      const std::string_view name = name_after(sizeof in);
      return reply(unique, rename(node, name, in.newdir, name_after(sizeof in + name.size() + 1), 0));
    }
    case FUSE_RENAME2: {
      const auto in = read_as<fuse_rename2_in>(body);
      // RENAME_NOREPLACE is the one flag rename() carries out; others, such as an exchange of two
      // names, are refused.
      if ((in.flags & ~RENAME_NOREPLACE) != 0) return reply(unique, EINVAL);
      const std::string_view name = name_after(sizeof in);
      return reply(unique, rename(node, name, in.newdir, name_after(sizeof in + name.size() + 1), in.flags));
    }
    case FUSE_READ:
      return reply_read(unique, node, body);
    case FUSE_READDIR:
      return reply_directory(unique, node, body);
    case FUSE_WRITE:
      return write(unique, node, body, body_length);
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      // Fixed figures, whatever is stored: 1 << 20 blocks of 4096 bytes show as 4 GiB free.
      out.st.blocks = out.st.bfree = out.st.bavail = 1 << 20;
      out.st.files = out.st.ffree = 1 << 16;
      out.st.bsize = out.st.frsize = 4096;
      out.st.namelen = 255;
      return reply(unique, 0, &out, sizeof out);
    }
    default:
      return reply(unique, ENOSYS);
  }
}

HeldDevice::HeldDevice(const std::filesystem::path& folder, Start start) : folder_(folder) {
  // Close on exec: a program the test starts must not hold the device's end,
  // or answer() would not let its requests go.
  device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (device_ < 0) {
    refusal_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  // Held from the start, nobody reads the device's requests, not even the
  // first (its start): every look below the folder waits for an answer that
  // never comes.
  const std::string options = "fd=" + std::to_string(device_) +
                              ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                              ",group_id=" + std::to_string(::getgid());
  if (::mount("tf-held", folder_.c_str(), "fuse.tf-held", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    refusal_ = std::string("mount: ") + std::strerror(errno);
    ::close(device_);
    device_ = -1;
    return;
  }
  mounted_ = true;
  // Without a Folder, hold() just reports whether the mount stands, and content() has nothing to
  // give.
  if (start == Start::held) return;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    refusal_ = std::string("eventfd: ") + std::strerror(errno);
    // Undoes the mount, as with no thread to answer it every look below the folder would wait.
    answer();
    return;
  }
  answering_ = std::make_shared<Folder>(device_, wake);
  // The thread's own shared pointer keeps the Folder alive for as long as run() uses it.
  answering_->thread = std::thread([folder = answering_] { folder->run(); });
}

HeldDevice::~HeldDevice() {
  answer();
}

bool HeldDevice::hold() {
  if (!answering_) return mounted_;
  std::unique_lock lock(answering_->mutex);
  answering_->holding = true;
  answering_->wake_up();
  // The wait releases the mutex so that the thread can take it and confirm. False means the bound
  // passed without a confirmation.
  return answering_->changed.wait_for(lock, HOLD_BOUND, [this] { return answering_->still; });
}

std::optional<std::string> HeldDevice::content(const std::string& name) const {
  if (!answering_) return std::nullopt;
  // Reads the node in memory and not through the mount, so it does not block while the device
  // holds.
  std::lock_guard lock(answering_->mutex);
  const std::uint64_t node = answering_->child(ROOT, name);
  if (node == 0) return std::nullopt;
  return answering_->nodes.at(node).data;
}

void HeldDevice::answer() {
  if (answering_) {
    {
      std::lock_guard lock(answering_->mutex);
      answering_->stopping = true;
    }
    answering_->wake_up();
    // The thread must have ended before the device is closed, or it could poll or read a
    // descriptor number that has since been given to another file.
    if (answering_->thread.joinable()) answering_->thread.join();
  }
  // The device's last end closed: its connection is aborted, so every
  // request waiting, and every later one, fails at once; then the folder
  // shows what it held before.
  if (device_ >= 0) ::close(device_);
  // Clearing this and mounted_ makes a second call harmless, as when the destructor runs after the
  // test has called answer() itself.
  device_ = -1;
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace tf::test
