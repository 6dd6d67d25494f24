/*
 * Implements registry calls in which each read or change parses a text file into a fresh tree, so
 * no tree outlives its call. A handle is a number looked up in a locked table, giving a root, a
 * path and access rights; that path is then searched in the new tree. Reads go through
 * ReadRegistry without a lock; changes go through ChangeRegistry, which locks, loads, alters,
 * formats and renames a temporary over the file. While a transaction is open, both work on its
 * working file instead, until commit or rollback closes it.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/debug.h"
#include "platform/lazy_global.h"
#include "platform/registry_text.h"

namespace vxqt::platform {
namespace {

using KeyPath = std::vector<std::string>;

// What a handle stands for. It holds a path instead of a pointer into a tree, since the tree it
// was opened against is gone when that call returns.
struct HandleData {
  int root = 0;
  KeyPath path;  // below the root
  // The rights asked for at open or create, stored as given; later calls test their own bit
  // against this.
  REGSAM access = 0;
};

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, HandleData> handles;  // guarded by lock
  // Ids step by 16, so the first handles are 0x10000, 0x10010 and 0x10020. As none is reused, a
  // closed handle cannot come to name another key.
  uintptr_t next = 0x10000;                           // guarded by lock; never reused
};

// Made on first use and freed when this copy of the code goes (the program's
// end, or the unload of a module that links it, which must not leave a table
// behind each time). A key used by a static destructor after that finds a
// fresh, empty table.
constinit LazyGlobal<HandleTable> g_handles;
LazyGlobalRelease<HandleTable> g_handlesRelease{g_handles};

HandleTable& Handles() { return g_handles.Get(); }

// Atomic because it can be set while another thread is writing the registry.
std::atomic<RegistryWriteHook> g_writeHook{nullptr};

void RunHook(const char* stage) {
  // The pointer is loaded once into a local, so a hook removed by another thread between the test
  // and the call cannot lead to a call through null.
  if (RegistryWriteHook hook = g_writeHook.load()) hook(stage);
}

// Gives the index into RegistryTree::roots for a predefined key, or -1 for anything else.
// HKEY_LOCAL_MACHINE, 0x80000002, gives 2 as long as kRootCount is above 2.
int PredefinedRoot(HKEY key) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(key);
  return v >= 0x80000000u && v < 0x80000000u + RegistryTree::kRootCount ? int(v - 0x80000000u) : -1;
}

// Copies the handle's data out instead of returning a reference, so the table lock is not held
// during file work and another thread may close the handle meanwhile. Predefined roots are not in
// the table: they resolve to an empty path with full access.
LSTATUS ResolveHandle(HKEY key, HandleData* out) {
  int root = PredefinedRoot(key);
  if (root >= 0) {
    out->root = root;
    out->path.clear();
    out->access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == table.handles.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

// Callers do this last, after the key was found or saved, so a failed open or create leaves no
// entry in the table.
HKEY NewHandle(HandleData data) {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.lock);
  uintptr_t id = table.next;
  table.next += 16;
  table.handles.emplace(id, std::move(data));
  return reinterpret_cast<HKEY>(id);
}

// Splits "a\b\c"; empty parts (doubled or trailing '\') are skipped.
LSTATUS SplitSubKey(LPCSTR subKey, size_t baseDepth, KeyPath* out) {
  out->clear();
  // A null subkey gives an empty list, which callers take as the base key itself; an empty string
  // ends the same way.
  if (subKey == nullptr) return ERROR_SUCCESS;
  std::string_view rest(subKey);
  while (!rest.empty()) {
    size_t cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    if (part.empty()) continue;
    if (part.size() > REGISTRY_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    out->emplace_back(part);
  }
  // The limit counts from the root, not from the handle: a base 510 levels deep with three more
  // names makes 513, which is over 512 and refused.
  if (baseDepth + out->size() > REGISTRY_MAX_DEPTH) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Walks the first `depth` names of the path, which must not exceed path.size(); depth 0 gives the
// root. Names are lowered because the subkey maps are keyed by lowered name. The pointer belongs
// to `tree` and dies with it; null means some level is missing.
RegistryKey* FindKey(RegistryTree& tree, int root, const KeyPath& path, size_t depth) {
  RegistryKey* key = &tree.roots[root];
  for (size_t i = 0; i < depth && key; ++i) {
    auto it = key->subkeys.find(RegistryLower(path[i]));
    key = it == key->subkeys.end() ? nullptr : it->second.get();
  }
  return key;
}

RegistryKey* FindKey(RegistryTree& tree, int root, const KeyPath& path) {
  return FindKey(tree, root, path, path.size());
}

// The key a handle names, or ERROR_KEY_DELETED.
LSTATUS HandleKey(RegistryTree& tree, const HandleData& handle, RegistryKey** key) {
  *key = FindKey(tree, handle.root, handle.path);
  return *key ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// ---- The file ----

std::string RegistryFilePath() {
  // A variable that is set but empty counts as unset here, and XDG_CONFIG_HOME is also passed over
  // unless it is an absolute path. With only HOME=/home/u the result is
  // /home/u/.config/vxqt/registry.
  if (const char* p = std::getenv("VXQT_REGISTRY"); p && *p) return p;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x) + "/vxqt/registry";
  const char* home = std::getenv("HOME");
  std::string homeDir;
  if (home && *home) {
    homeDir = home;
  } else {
    struct passwd pw, *result = nullptr;
    char buffer[4096];
    // The user database is asked only when HOME is missing or empty. getpwuid_r can return 0 with
    // a null result when the user has no entry, so both are tested.
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir)
      homeDir = result->pw_dir;
  }
  if (homeDir.empty()) return {};
  return homeDir + "/.config/vxqt/registry";
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". "/" and "." give themselves, which is what
// ends the recursion in MakeDirs.
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes missing parents first, then the folder itself, open to its owner alone.
bool MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = ParentDir(dir);
  if (parent != dir && !MakeDirs(parent)) return false;
  // EEXIST is accepted because another process may create the same folder between the stat above
  // and this call.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Reads to the end of the file instead of trusting st_size, which serves only as a hint for the
// reservation and is capped so that a huge file does not reserve its whole size.
bool ReadWhole(int fd, std::string* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out->clear();
  if (st.st_size > 0) out->reserve(std::min<size_t>(size_t(st.st_size), kRegistryMaxFileSize + 1));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buffer, size_t(n));
    // Stops soon after the limit is passed, so memory use stays within one buffer of it. The
    // result is cut short, but still longer than the limit.
    if (out->size() > kRegistryMaxFileSize) return true;  // the parser refuses it
  }
}

// write() may take fewer bytes than asked, so the view is moved past what was written and the loop
// goes on until nothing is left.
bool WriteWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Owns a descriptor and closes it on each return path. A negative value from a failed open is kept
// as it is and not closed; copying is deleted so that no descriptor is closed twice.
struct ScopedFd {
  int fd = -1;
  explicit ScopedFd(int f) : fd(f) {}
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
};

// Reads and parses the file; a missing file is an empty registry.
LSTATUS LoadTree(const std::string& path, RegistryTree* tree, mode_t* mode) {
  // Non-blocking, so a FIFO or a device in its place cannot hold the call.
  ScopedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    // Only a missing file counts as empty. Other failures must be reported, since a change built
    // on an empty tree would replace the real contents. *mode is left alone here, so the caller's
    // default applies to the new file.
    if (errno == ENOENT) {
      *tree = RegistryTree();
      return ERROR_SUCCESS;
    }
    DebugPrintf("registry: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return ERROR_CANTREAD;
  }
  struct stat st;
  // Checked on the open descriptor, not the path, so the file tested is the very one read below.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    DebugPrintf("registry: %s is not a regular file\n", path.c_str());
    return ERROR_CANTREAD;
  }
  std::string text;
  if (!ReadWhole(file.fd, &text)) {
    DebugPrintf("registry: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return ERROR_CANTREAD;
  }
  // Handed back so that the replacement file can be given the same permission bits.
  if (mode) *mode = st.st_mode & 07777;
  std::string error;
  if (!ParseRegistryText(text, tree, &error)) {
    DebugPrintf("registry: cannot parse %s: %s; the file is left as it is\n", path.c_str(), error.c_str());
    return ERROR_REGISTRY_CORRUPT;
  }
  return ERROR_SUCCESS;
}

// ---- Transactions ----
//
// The open transaction is named in the environment, "<pid>:<working file>",
// so every copy of this code in the process (the tool's and each module's)
// sees it; a child process, whose pid differs, does not. Its owner holds the
// file lock for the whole transaction: other writers wait, readers see the
// last committed file.
constexpr const char* kTransactionVariable = "VXQT_REGISTRY_TRANSACTION";

// Returns the working file's path, or an empty string when this process has no open transaction.
// With the value "4242:/cfg/registry.tmp-abc123", process 4242 gets "/cfg/registry.tmp-abc123",
// while a child that inherited the variable fails the pid test and uses the committed file.
std::string TransactionWorkingFile() {
  const char* v = std::getenv(kTransactionVariable);
  if (!v || !*v) return {};
  const char* colon = std::strchr(v, ':');
  if (!colon || colon[1] != '/') return {};
  if (std::string(v, colon) != std::to_string(::getpid())) return {};
  return colon + 1;
}

// The file a change writes: VXQT_REGISTRY's target (a symbolic link is kept
// and its target written), with its folders made.
LSTATUS WritePath(std::string* path, std::string* dir) {
  *path = RegistryFilePath();
  if (path->empty()) {
    DebugPrintf("registry: no location (set VXQT_REGISTRY or HOME)\n");
    return ERROR_CANTWRITE;
  }
  struct stat lst;
  // A rename onto a symbolic link would replace the link itself, so the target's path is used from
  // here on. The lock and the temporaries then sit beside the target too, and writers that come
  // through different links to one file share a lock.
  if (::lstat(path->c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path->c_str(), nullptr)) {
      *path = real;
      std::free(real);
    }
  }
  *dir = ParentDir(*path);
  if (!MakeDirs(*dir)) {
    DebugPrintf("registry: cannot create the folder %s: %s\n", dir->c_str(), std::strerror(errno));
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

// A file without write permission is not replaced, as Windows keeps a
// read-only hive: the rename would otherwise go through. The mode bits are
// asked too, since a privileged user passes access() on any file.
LSTATUS CheckWritable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ERROR_SUCCESS;  // made by the change
  // A file with mode 0444 has no bit in common with 0222 and is refused even when access() allows
  // the write.
  if (::access(path.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0) {
    DebugPrintf("registry: %s is read-only; not changed\n", path.c_str());
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// The exclusive lock on "<file>.lock", held while this object lives.
class FileLock {
 public:
  LSTATUS Take(const std::string& path) {
    // The lock needs a file of its own: the registry file is replaced by rename, so a lock on it
    // would stay with the old inode while the next writer locked the new one.
    const std::string lockPath = path + ".lock";
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (m_fd < 0) {
      DebugPrintf("registry: cannot open the lock %s: %s\n", lockPath.c_str(), std::strerror(errno));
      return ERROR_CANTWRITE;
    }
    // Waits until the holder lets go; a signal only restarts the wait. flock belongs to the open
    // file description, and each FileLock opens its own, so two threads of one process exclude
    // each other as well.
    while (::flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        DebugPrintf("registry: cannot lock %s: %s\n", lockPath.c_str(), std::strerror(errno));
        return ERROR_CANTWRITE;
      }
    }
    return ERROR_SUCCESS;
  }
  ~FileLock() {
    if (m_fd >= 0) ::close(m_fd);  // releases the lock
  }
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int m_fd = -1;
};

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The tree as text, unless it outgrows the registry's limits.
LSTATUS FormatWithinLimits(const RegistryTree& tree, const std::string& path, std::string* text) {
  // Checked before anything is written, so a change that goes over a limit leaves the file on disk
  // as it was.
  size_t keys = 0, values = 0;
  *text = FormatRegistryText(tree, &keys, &values);
  if (text->size() > kRegistryMaxFileSize || keys > kRegistryMaxKeys || values > kRegistryMaxValues) {
    DebugPrintf("registry: %s would outgrow the registry's limits; not changed\n", path.c_str());
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

// Writes a temporary "<base>.tmp-XXXXXX" in `dir` holding `text`, fsync'd
// when `durable`; its name in *temp.
LSTATUS WriteTemporary(const std::string& dir, const std::string& base, std::string_view text, mode_t mode,
                       bool durable, std::string* temp) {
  *temp = dir + "/" + base + ".tmp-XXXXXX";
  // mkostemp replaces the X characters in place, so *temp holds the real name afterwards. The file
  // lies in the target's folder because rename cannot cross file systems.
  ScopedFd out(::mkostemp(temp->data(), O_CLOEXEC));
  if (out.fd < 0) {
    DebugPrintf("registry: cannot create a temporary in %s: %s\n", dir.c_str(), std::strerror(errno));
    return ERROR_CANTWRITE;
  }
  // mkostemp creates the file for its owner alone, so the wanted mode is set explicitly. The sync
  // has to come before the caller's rename: otherwise a crash could leave the registry's name on a
  // file whose data never reached the disk.
  if (::fchmod(out.fd, mode) != 0 || !WriteWhole(out.fd, text) || (durable && ::fsync(out.fd) != 0)) {
    DebugPrintf("registry: cannot write %s: %s\n", temp->c_str(), std::strerror(errno));
    ::unlink(temp->c_str());
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

// Moves a written temporary over `path`; the rename reaches the disk before
// the change counts as made.
LSTATUS ReplaceWith(const std::string& temp, const std::string& path, const std::string& dir) {
  RunHook("temporary-written");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    DebugPrintf("registry: cannot replace %s: %s\n", path.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
    return ERROR_CANTWRITE;
  }
  // Syncing the folder makes the new directory entry durable. By now `path` already names the new
  // file, so the status stays ERROR_SUCCESS whatever the sync gives.
  ScopedFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd >= 0) ::fsync(dirFd.fd);
  return ERROR_SUCCESS;
}

// Needs no lock: writers replace the file by rename, so an open descriptor sees either the whole
// old file or the whole new one. Whatever `use` alters in the tree is dropped on return.
LSTATUS ReadRegistry(const std::function<LSTATUS(RegistryTree&)>& use) {
  std::string path = TransactionWorkingFile();
  if (path.empty()) path = RegistryFilePath();
  if (path.empty()) {
    DebugPrintf("registry: no location (set VXQT_REGISTRY or HOME)\n");
    return ERROR_CANTREAD;
  }
  RegistryTree tree;
  LSTATUS status = LoadTree(path, &tree, nullptr);
  if (status != ERROR_SUCCESS) return status;
  return use(tree);
}

// Temporaries a writer left behind when it died (a transaction's working
// file and its own temporaries share the prefix); only called under the
// lock, when no other writer can be writing one.
void RemoveStrayTemporaries(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* entry = ::readdir(d)) {
    // mkostemp adds six characters, so shorter names are not ours. With the prefix "registry.tmp-"
    // both "registry.tmp-abc123" and "registry.tmp-abc123-w.tmp-def456" match, while "registry"
    // and "registry.lock" stay.
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
        std::strlen(entry->d_name) >= prefix.size() + 6) {
      ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
  }
  ::closedir(d);
}

// A change inside the open transaction: its working file, read, changed and
// replaced (the transaction's owner holds the lock).
LSTATUS ChangeInTransaction(const std::string& working,
                            const std::function<LSTATUS(RegistryTree&, bool*)>& change) {
  RegistryTree tree;
  mode_t mode = 0600;
  LSTATUS status = LoadTree(working, &tree, &mode);
  if (status != ERROR_SUCCESS) return status;
  bool changed = false;
  status = change(tree, &changed);
  if (status != ERROR_SUCCESS || !changed) return status;
  std::string text, temp;
  if ((status = FormatWithinLimits(tree, working, &text)) != ERROR_SUCCESS) return status;
  const std::string dir = ParentDir(working);
  // Not synced, because the working file is worthless once the process dies; commit writes a
  // synced file of its own.
  if ((status = WriteTemporary(dir, BaseName(working) + "-w", text, mode, false, &temp)) != ERROR_SUCCESS)
    return status;
  // The new contents must take over the old working name, since that is the name the environment
  // variable gives to each copy of the code.
  if (::rename(temp.c_str(), working.c_str()) != 0) {
    DebugPrintf("registry: cannot replace %s: %s\n", working.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

// Read-modify-write under the file lock. `change` sets *changed when it
// altered the tree; an unchanged tree is not written.
LSTATUS ChangeRegistry(const std::function<LSTATUS(RegistryTree&, bool*)>& change) {
  // This test must come before the lock. The process already holds it for the transaction, and a
  // second flock through another descriptor would wait for it without end.
  if (std::string working = TransactionWorkingFile(); !working.empty()) return ChangeInTransaction(working, change);
  std::string path, dir;
  LSTATUS status = WritePath(&path, &dir);
  if (status != ERROR_SUCCESS) return status;
  FileLock lock;
  // Taken before the file is read, so no other writer can commit between our read and our rename
  // and have its change overwritten.
  if ((status = lock.Take(path)) != ERROR_SUCCESS) return status;
  if ((status = CheckWritable(path)) != ERROR_SUCCESS) return status;

  RegistryTree tree;
  mode_t mode = 0644;
  if ((status = LoadTree(path, &tree, &mode)) != ERROR_SUCCESS) return status;
  bool changed = false;
  status = change(tree, &changed);
  // A failed change is simply dropped with the tree, so callbacks may return an error after
  // altering part of it.
  if (status != ERROR_SUCCESS || !changed) return status;

  std::string text, temp;
  if ((status = FormatWithinLimits(tree, path, &text)) != ERROR_SUCCESS) return status;
  const std::string base = BaseName(path);
  RemoveStrayTemporaries(dir, base + ".tmp-");
  if ((status = WriteTemporary(dir, base, text, mode, true, &temp)) != ERROR_SUCCESS) return status;
  return ReplaceWith(temp, path, dir);
}

// The transaction this copy of the code began.
struct OpenTransaction {
  // Guards the whole struct and is held through begin, commit and rollback, so those three run one
  // at a time.
  std::mutex lock;
  std::unique_ptr<FileLock> fileLock;  // guarded by lock; set while open
  // Filled by BeginRegistryTransaction. `working` is empty while no transaction is open;
  // `original` is the starting tree as formatted text, not the file's raw bytes.
  std::string path, dir, working, original;
  mode_t mode = 0644;
};
constinit LazyGlobal<OpenTransaction> g_transaction;
LazyGlobalRelease<OpenTransaction> g_transactionRelease{g_transaction};

// The caller holds t.lock. The lock file is released only after the working file is gone and the
// variable is unset, so a waiting writer starts when nothing of the transaction is left. It also
// empties `fileLock`, which marks the transaction as closed.
void CloseTransaction(OpenTransaction& t) {
  if (!t.working.empty()) ::unlink(t.working.c_str());
  ::unsetenv(kTransactionVariable);
  t.fileLock.reset();
  t.working.clear();
}

// Runs an API body; no exception leaves a registry call.
template <class Body>
LSTATUS Guarded(Body&& body) {
  // Allocation failures are the expected case, hence the one error code. Mutexes, descriptors and
  // file locks are held by objects, so unwinding releases them.
  try {
    return body();
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS CheckValueName(LPCSTR name) {
  return name && std::strlen(name) > REGISTRY_MAX_VALUE_NAME ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Null and "" give the same key, that of the default value.
std::string ValueKey(LPCSTR name) { return RegistryLower(name ? name : ""); }

// An open handle and a subkey path below it, split into names.
LSTATUS ResolveSubKey(HKEY hKey, LPCSTR lpSubKey, HandleData* base, KeyPath* sub) {
  // The handle comes first because the depth check in SplitSubKey needs the length of its path.
  if (LSTATUS s = ResolveHandle(hKey, base); s != ERROR_SUCCESS) return s;
  return SplitSubKey(lpSubKey, base->path.size(), sub);
}

// Runs `use(key, changed)` on the key an open handle names, when the
// handle has the `access` the call needs: inside a change of the registry
// when `change` (use sets *changed when it altered the tree), else inside a
// read.
template <class Use>
LSTATUS UseHandleKey(HKEY hKey, REGSAM access, bool change, Use&& use) {
  return Guarded([&]() -> LSTATUS {
    HandleData handle;
    if (LSTATUS s = ResolveHandle(hKey, &handle); s != ERROR_SUCCESS) return s;
    // Passes when the handle has at least one of the bits in `access`; the callers here ask for
    // one right each. It runs before the file is touched, so a refused call neither locks nor
    // reads.
    if ((handle.access & access) == 0) return ERROR_ACCESS_DENIED;
    auto onTree = [&](RegistryTree& tree, bool* changed) -> LSTATUS {
      RegistryKey* key;
      if (LSTATUS s = HandleKey(tree, handle, &key); s != ERROR_SUCCESS) return s;
      return use(*key, changed);
    };
    if (change) return ChangeRegistry(onTree);
    return ReadRegistry([&](RegistryTree& tree) {
      bool unused = false;
      return onTree(tree, &unused);
    });
  });
}

// A value's type and data into the caller's buffers: the size it needs in
// *lpcbData, ERROR_MORE_DATA when the buffer is smaller.
LSTATUS CopyValueOut(const RegistryValue& value, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpType) *lpType = value.type;
  // Without a size pointer the call only tells that the value exists and what type it has.
  if (lpcbData == nullptr) return ERROR_SUCCESS;
  const DWORD size = DWORD(value.data.size());
  // For a 4-byte value and a 2-byte buffer, *lpcbData becomes 4 and nothing is copied. A null
  // lpData skips this test and just gets the size.
  if (lpData != nullptr && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData != nullptr) std::memcpy(lpData, value.data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

}  // namespace

void SetRegistryWriteHook(RegistryWriteHook hook) { g_writeHook.store(hook); }

LSTATUS BeginRegistryTransaction() {
  return Guarded([&]() -> LSTATUS {
    OpenTransaction& t = g_transaction.Get();
    std::lock_guard<std::mutex> guard(t.lock);
    // fileLock shows a transaction begun by this copy of the code, the environment one begun by
    // another copy in the process. Without the second test, Take below would wait for a lock the
    // process itself holds.
    if (t.fileLock || !TransactionWorkingFile().empty()) return ERROR_BUSY;
    LSTATUS status = WritePath(&t.path, &t.dir);
    if (status != ERROR_SUCCESS) return status;
    // Kept in a local until all else has succeeded, so each early return releases the lock and
    // leaves the transaction closed.
    auto fileLock = std::make_unique<FileLock>();
    if ((status = fileLock->Take(t.path)) != ERROR_SUCCESS) return status;
    if ((status = CheckWritable(t.path)) != ERROR_SUCCESS) return status;
    RegistryTree tree;
    t.mode = 0644;
    if ((status = LoadTree(t.path, &tree, &t.mode)) != ERROR_SUCCESS) return status;
    // The text is formatted from the parsed tree so that commit can compare like with like: a
    // hand-edited layout alone does not count as a change.
    if ((status = FormatWithinLimits(tree, t.path, &t.original)) != ERROR_SUCCESS) return status;
    const std::string base = BaseName(t.path);
    RemoveStrayTemporaries(t.dir, base + ".tmp-");
    std::string working;
    if ((status = WriteTemporary(t.dir, base, t.original, t.mode, false, &working)) != ERROR_SUCCESS) return status;
    const std::string value = std::to_string(::getpid()) + ":" + working;
    if (::setenv(kTransactionVariable, value.c_str(), 1) != 0) {
      ::unlink(working.c_str());
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    t.working = working;
    t.fileLock = std::move(fileLock);
    return ERROR_SUCCESS;
  });
}

LSTATUS CommitRegistryTransaction() {
  return Guarded([&]() -> LSTATUS {
    OpenTransaction& t = g_transaction.Get();
    std::lock_guard<std::mutex> guard(t.lock);
    // Only the copy of the code that began the transaction has fileLock set, so it is the one that
    // can end it.
    if (!t.fileLock) return ERROR_INVALID_HANDLE;
    // What the working file holds now must parse, or nothing is applied.
    RegistryTree tree;
    LSTATUS status = LoadTree(t.working, &tree, nullptr);
    std::string text;
    if (status == ERROR_SUCCESS) status = FormatWithinLimits(tree, t.working, &text);
    // When the changes cancel out or none were made, the registry file is not rewritten.
    if (status == ERROR_SUCCESS && text != t.original) {
      std::string temp;
      status = WriteTemporary(t.dir, BaseName(t.path), text, t.mode, true, &temp);
      if (status == ERROR_SUCCESS) status = ReplaceWith(temp, t.path, t.dir);
    }
    // Runs whatever the status is: after a failed commit the transaction is closed and its changes
    // are gone, so the caller has to begin again.
    CloseTransaction(t);
    return status;
  });
}

LSTATUS RollbackRegistryTransaction() {
  return Guarded([&]() -> LSTATUS {
    OpenTransaction& t = g_transaction.Get();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!t.fileLock) return ERROR_INVALID_HANDLE;
    CloseTransaction(t);
    return ERROR_SUCCESS;
  });
}

// Names the committed file even while a transaction is open, not the working file.
std::string RegistryLocation() { return RegistryFilePath(); }

}  // namespace vxqt::platform

using namespace vxqt::platform;

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  return Guarded([&]() -> LSTATUS {
    HandleData base;
    KeyPath sub;
    if (LSTATUS s = ResolveSubKey(hKey, lpSubKey, &base, &sub); s != ERROR_SUCCESS) return s;
    // The new handle holds the full path from the root, so it keeps working after the handle it
    // was opened from is closed.
    HandleData target{base.root, base.path, samDesired};
    target.path.insert(target.path.end(), sub.begin(), sub.end());
    LSTATUS status = ReadRegistry([&](RegistryTree& tree) -> LSTATUS {
      // Tells a base key that has vanished from a subkey that was never there. The search for the
      // target alone would give the same null for both.
      if (!FindKey(tree, base.root, base.path)) return ERROR_KEY_DELETED;
      return FindKey(tree, target.root, target.path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
    if (status == ERROR_SUCCESS) *phkResult = NewHandle(std::move(target));
    return status;
  });
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*Reserved*/, LPSTR /*lpClass*/, DWORD /*dwOptions*/,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  if (phkResult == nullptr || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  return Guarded([&]() -> LSTATUS {
    HandleData base;
    KeyPath sub;
    if (LSTATUS s = ResolveSubKey(hKey, lpSubKey, &base, &sub); s != ERROR_SUCCESS) return s;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    LSTATUS status = ChangeRegistry([&](RegistryTree& tree, bool* changed) -> LSTATUS {
      RegistryKey* key = FindKey(tree, base.root, base.path);
      if (!key) return ERROR_KEY_DELETED;
      for (const std::string& name : sub) {
        // operator[] adds an empty slot for a missing name. If the access check then refuses, that
        // slot stays in the tree, but the error keeps the tree from being written.
        auto& slot = key->subkeys[RegistryLower(name)];
        if (!slot) {
          // The right is needed only when a level is really missing; a path that exists in full
          // opens without it.
          if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
          slot = std::make_unique<RegistryKey>();
          slot->name = name;
          *changed = true;
          // One new level is enough: creating "A\\B" where A exists adds B alone and still reports
          // REG_CREATED_NEW_KEY.
          disposition = REG_CREATED_NEW_KEY;
        }
        key = slot.get();
      }
      return ERROR_SUCCESS;
    });
    // The handle is made after the change has been saved, so it never names a key that failed to
    // reach the file.
    if (status != ERROR_SUCCESS) return status;
    HandleData target{base.root, base.path, samDesired};
    target.path.insert(target.path.end(), sub.begin(), sub.end());
    *phkResult = NewHandle(std::move(target));
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  if ((lpData == nullptr && cbData != 0) || cbData > REGISTRY_MAX_VALUE_DATA) return ERROR_INVALID_PARAMETER;
  if (LSTATUS s = CheckValueName(lpValueName); s != ERROR_SUCCESS) return s;
  return UseHandleKey(hKey, KEY_SET_VALUE, true, [&](RegistryKey& key, bool* changed) -> LSTATUS {
    std::string data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
    auto [it, inserted] = key.values.try_emplace(ValueKey(lpValueName));
    RegistryValue& value = it->second;
    // The spelling is set on first insertion only; a later write of "PATH" to a value named "Path"
    // keeps "Path".
    if (inserted) value.name = lpValueName ? lpValueName : "";
    // Writing the same type and bytes again leaves *changed false, which spares a rewrite of the
    // file. `inserted` is tested as well, because a new value with default type and no data would
    // otherwise look unchanged.
    if (inserted || value.type != dwType || value.data != data) {
      value.type = dwType;
      value.data = std::move(data);
      *changed = true;
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD /*lpReserved*/, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  // Without a size there is no telling how much the buffer can hold.
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  return UseHandleKey(hKey, KEY_QUERY_VALUE, false, [&](RegistryKey& key, bool*) -> LSTATUS {
    auto it = key.values.find(ValueKey(lpValueName));
    if (it == key.values.end()) return ERROR_FILE_NOT_FOUND;
    return CopyValueOut(it->second, lpType, lpData, lpcbData);
  });
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LSTATUS {
    HandleData base;
    KeyPath sub;
    if (LSTATUS s = ResolveSubKey(hKey, lpSubKey, &base, &sub); s != ERROR_SUCCESS) return s;
    // An empty subkey leaves the target equal to the handle's own path, so the key that the handle
    // names is the one deleted.
    KeyPath target = base.path;
    target.insert(target.end(), sub.begin(), sub.end());
    if (target.empty()) return ERROR_ACCESS_DENIED;  // a root stays
    return ChangeRegistry([&](RegistryTree& tree, bool* changed) -> LSTATUS {
      if (!FindKey(tree, base.root, base.path)) return ERROR_KEY_DELETED;
      // Stops one level short, since the entry must be erased from the parent's map. A handle on
      // A\\B with subkey C gives {A, B, C}; depth 2 finds B, and C is erased from it. The target
      // cannot be empty here, so the subtraction does not wrap.
      RegistryKey* parent = FindKey(tree, base.root, target, target.size() - 1);
      if (!parent) return ERROR_FILE_NOT_FOUND;
      auto it = parent->subkeys.find(RegistryLower(target.back()));
      if (it == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
      // Only leaf keys go this way; values do not prevent the deletion.
      if (!it->second->subkeys.empty()) return ERROR_ACCESS_DENIED;
      parent->subkeys.erase(it);
      *changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  return Guarded([&]() -> LSTATUS {
    HandleData base;
    KeyPath sub;
    if (LSTATUS s = ResolveSubKey(hKey, lpSubKey, &base, &sub); s != ERROR_SUCCESS) return s;
    return ChangeRegistry([&](RegistryTree& tree, bool* changed) -> LSTATUS {
      RegistryKey* key = FindKey(tree, base.root, base.path);
      if (!key) return ERROR_KEY_DELETED;
      // The key itself stays, which also lets a root be emptied. An already empty key counts as
      // unchanged and causes no write.
      if (sub.empty()) {
        *changed = !key->subkeys.empty() || !key->values.empty();
        key->subkeys.clear();
        key->values.clear();
        return ERROR_SUCCESS;
      }
      // The path to the parent is the base plus all subkey names but the last; `sub` is not empty
      // here, so end() - 1 is valid.
      RegistryKey* parent = FindKey(tree, base.root, [&] {
        KeyPath p = base.path;
        p.insert(p.end(), sub.begin(), sub.end() - 1);
        return p;
      }());
      // The map entry owns the key, and that key owns its subkeys, so erasing one entry frees the
      // whole branch.
      if (!parent || parent->subkeys.erase(RegistryLower(sub.back())) == 0) return ERROR_FILE_NOT_FOUND;
      *changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return UseHandleKey(hKey, KEY_SET_VALUE, true, [&](RegistryKey& key, bool* changed) -> LSTATUS {
    // A missing value returns an error before *changed is set, so nothing is written.
    if (key.values.erase(ValueKey(lpValueName)) == 0) return ERROR_FILE_NOT_FOUND;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD /*lpReserved*/,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
  return UseHandleKey(hKey, KEY_ENUMERATE_SUB_KEYS, false, [&](RegistryKey& key, bool*) -> LSTATUS {
    // The index counts in the file as it is now. Deleting a subkey shifts later ones down, so a
    // loop that deletes as it goes should ask for index 0 each time instead of counting up.
    if (dwIndex >= key.subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& name = std::next(key.subkeys.begin(), dwIndex)->second->name;
    // The terminator needs room too: a five-letter name needs a size of 6, and 5 is reported back
    // on success.
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = DWORD(name.size());
    // No class is reported, so the caller's class buffer becomes an empty string and the time
    // below is zero.
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD /*lpReserved*/, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr || (lpData != nullptr && lpcbData == nullptr))
    return ERROR_INVALID_PARAMETER;
  return UseHandleKey(hKey, KEY_QUERY_VALUE, false, [&](RegistryKey& key, bool*) -> LSTATUS {
    if (dwIndex >= key.values.size()) return ERROR_NO_MORE_ITEMS;
    const RegistryValue& value = std::next(key.values.begin(), dwIndex)->second;
    // The name is checked before anything is written, so on this error the caller's name, type and
    // data buffers are untouched.
    if (value.name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
    std::memcpy(lpValueName, value.name.c_str(), value.name.size() + 1);
    *lpcchValueName = DWORD(value.name.size());
    // The name and its length have already been stored at this point, even when the data turns out
    // not to fit.
    return CopyValueOut(value, lpType, lpData, lpcbData);
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  // Roots have no table entry, so without this test closing one would give ERROR_INVALID_HANDLE.
  if (PredefinedRoot(hKey) >= 0) return ERROR_SUCCESS;
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.lock);
  // Closing the same handle twice gives ERROR_INVALID_HANDLE the second time. The file is not
  // touched, and other handles on the same key remain open.
  return table.handles.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
