/*
 * Defines the program's own copies of the libarchive functions as stubs that forward to the loaded
 * library. One macro list is expanded three times, into function indexes, symbol names and stub
 * definitions, so the three agree in order. A stub asks ProcessArchiveLibrary for the library,
 * which the first such call opens, then takes the function's address from the table by index and
 * calls it with its own arguments. If loading failed, the stub returns the fallback value from its
 * row instead. archive_set_error is variadic and does not fit the list, so it is added by hand to
 * the indexes, the names and the definitions.
 */
#include "cache/archive_library.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace qbk {
namespace {

// Every libarchive function the program calls:
// X(return type, name, parameters, arguments, what it returns unloaded).
#define QBK_ARCHIVE_FUNCTIONS(X)                                                                  \
  X(struct archive_entry*, archive_entry_new, (void), (), nullptr)                                \
  X(void, archive_entry_free, (struct archive_entry * e), (e), )                                  \
  X(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)                      \
  X(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e), 0)                          \
  X(const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)                \
  X(const char*, archive_entry_hardlink, (struct archive_entry * e), (e), nullptr)                \
  X(const char*, archive_entry_symlink, (struct archive_entry * e), (e), nullptr)                 \
  X(la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)                           \
  X(int, archive_entry_sparse_count, (struct archive_entry * e), (e), 0)                          \
  X(int, archive_errno, (struct archive * a), (a), 0)                                             \
  X(la_int64_t, archive_filter_bytes, (struct archive * a, int n), (a, n), 0)                     \
  X(void, archive_entry_set_pathname, (struct archive_entry * e, const char* p), (e, p), )        \
  X(void, archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T m), (e, m), )            \
  X(const char*, archive_error_string, (struct archive * a), (a),                                 \
    qbk::ArchiveLibrary::LoadError())                                                             \
  X(int, archive_free, (struct archive * a), (a), ARCHIVE_FATAL)                                  \
  X(struct archive*, archive_read_new, (void), (), nullptr)                                       \
  X(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)                             \
  X(int, archive_read_support_filter_all, (struct archive * a), (a), ARCHIVE_FATAL)               \
  X(int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)               \
  X(int, archive_read_support_format_raw, (struct archive * a), (a), ARCHIVE_FATAL)               \
  X(int, archive_read_open,                                                                       \
    (struct archive * a, void* d, archive_open_callback* o, archive_read_callback* r,             \
     archive_close_callback* c),                                                                  \
    (a, d, o, r, c), ARCHIVE_FATAL)                                                               \
  X(int, archive_read_next_header, (struct archive * a, struct archive_entry * *e), (a, e),       \
    ARCHIVE_FATAL)                                                                                \
  X(int, archive_read_next_header2, (struct archive * a, struct archive_entry * e), (a, e),       \
    ARCHIVE_FATAL)                                                                                \
  X(int, archive_read_data_block, (struct archive * a, const void** b, size_t* s, la_int64_t* o), \
    (a, b, s, o), ARCHIVE_FATAL)                                                                  \
  X(struct archive*, archive_read_disk_new, (void), (), nullptr)                                  \
  X(int, archive_read_disk_open, (struct archive * a, const char* p), (a, p), ARCHIVE_FATAL)      \
  X(int, archive_read_disk_descend, (struct archive * a), (a), ARCHIVE_FATAL)                     \
  X(int, archive_read_disk_set_standard_lookup, (struct archive * a), (a), ARCHIVE_FATAL)         \
  X(int, archive_read_disk_set_symlink_physical, (struct archive * a), (a), ARCHIVE_FATAL)        \
  X(struct archive*, archive_write_new, (void), (), nullptr)                                      \
  X(int, archive_write_set_format_pax_restricted, (struct archive * a), (a), ARCHIVE_FATAL)       \
  X(int, archive_write_set_bytes_in_last_block, (struct archive * a, int n), (a, n),              \
    ARCHIVE_FATAL)                                                                                \
  X(int, archive_write_open,                                                                      \
    (struct archive * a, void* d, archive_open_callback* o, archive_write_callback* w,            \
     archive_close_callback* c),                                                                  \
    (a, d, o, w, c), ARCHIVE_FATAL)                                                               \
  X(int, archive_write_header, (struct archive * a, struct archive_entry * e), (a, e),            \
    ARCHIVE_FATAL)                                                                                \
  X(la_ssize_t, archive_write_data, (struct archive * a, const void* b, size_t s), (a, b, s),     \
    ARCHIVE_FATAL)                                                                                \
  X(la_ssize_t, archive_read_data, (struct archive * a, void* b, size_t s), (a, b, s),            \
    ARCHIVE_FATAL)                                                                                \
  X(la_ssize_t, archive_write_data_block,                                                         \
    (struct archive * a, const void* b, size_t s, la_int64_t o), (a, b, s, o), ARCHIVE_FATAL)     \
  X(int, archive_write_finish_entry, (struct archive * a), (a), ARCHIVE_FATAL)                    \
  X(int, archive_write_close, (struct archive * a), (a), ARCHIVE_FATAL)                           \
  X(struct archive*, archive_write_disk_new, (void), (), nullptr)                                 \
  X(int, archive_write_disk_set_options, (struct archive * a, int f), (a, f), ARCHIVE_FATAL)

#define QBK_ARCHIVE_INDEX(ret, name, params, args, unloaded) k_##name,
// An enumerator's value is its function's place in both kFunctionNames and functions_:
// archive_entry_new is 0, archive_entry_free is 1, and so on in row order.
enum FunctionIndex {
  // Comes after the list here and in kFunctionNames. The two places must stay the same, or Open
  // would store one function's address under another's index.
  QBK_ARCHIVE_FUNCTIONS(QBK_ARCHIVE_INDEX) k_archive_set_error,  // variadic: defined below
  // Must stay last: counting from 0, its value is the number of functions. With 41 rows,
  // archive_set_error is 41 and this is 42.
  kFunctionCount
};
#undef QBK_ARCHIVE_INDEX

#define QBK_ARCHIVE_NAME(ret, name, params, args, unloaded) #name,
// The symbol names Open looks up, each spelled exactly as its row in the list, so a mistyped row
// shows up as a failed load.
constexpr const char* kFunctionNames[] = {
    QBK_ARCHIVE_FUNCTIONS(QBK_ARCHIVE_NAME) "archive_set_error"};
#undef QBK_ARCHIVE_NAME

}  // namespace

// Goes through ProcessArchiveLibrary, which sets the pointer on every call, so it is never null
// when dereferenced, even if this is the first use of the library. The Status it reads is never
// destroyed.
const char* ArchiveLibrary::LoadError() {
  const Status* error = nullptr;
  ProcessArchiveLibrary(&error);
  return error->message().c_str();
}

Status ArchiveLibrary::Open(const char* file, std::unique_ptr<ArchiveLibrary>* out) {
  out->reset();
  // RTLD_LOCAL: its symbols stay out of the global scope, where a name
  // keeps meaning the program's own definition below.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  // dlerror may return null, and a null passed to %s would be undefined, hence the substitute
  // text.
  if (handle == nullptr) {
    const char* why = dlerror();
    return Errorf("cannot load %s: %s", file, why != nullptr ? why : "unknown error");
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ArchiveLibrary> lib(new ArchiveLibrary);
  // Stored before the lookups, so that the early return below unloads the library through the
  // destructor.
  lib->handle_ = handle;
  for (int i = 0; i < kFunctionCount; ++i) {
    // Looked up through the handle and not in the global scope, where the same name is the stub
    // defined below; a stub that got its own address would call itself without end.
    lib->functions_[i] = dlsym(handle, kFunctionNames[i]);
    // One missing symbol fails the whole load, so a library handed out has no null entry for any
    // index in the enum and the stubs need not check.
    if (lib->functions_[i] == nullptr) {
      return Errorf("cannot load %s: it has no %s", file, kFunctionNames[i]);
    }
  }
  *out = std::move(lib);
  return Status::OK();
}

// The handle is never null here, as Open creates the object only after dlopen succeeded. Addresses
// taken from Function must not be used after this.
ArchiveLibrary::~ArchiveLibrary() { dlclose(handle_); }

// The header gives the table a fixed size because the count is known only here. A longer list
// would make Open write past the array.
static_assert(kFunctionCount <= 64, "ArchiveLibrary::functions_ holds 64 functions");

const ArchiveLibrary* ProcessArchiveLibrary(const Status** error) {
  // Left loaded until the process ends, like a library it links.
  static std::unique_ptr<ArchiveLibrary>* lib = new std::unique_ptr<ArchiveLibrary>;
  // Allocated and never deleted, so no destructor runs at exit and a stub called that late still
  // finds valid objects.
  static Status* status = new Status;
  static std::once_flag once;
  // Threads that arrive during the first load wait for it to finish. A failed load also counts as
  // done, so it is not tried again and later callers get the same error.
  std::call_once(once, [] { *status = ArchiveLibrary::Open(kArchiveLibraryName, lib); });
  // Set on success too, when it points to an OK status; callers tell failure by the null return.
  if (error != nullptr) *error = status;
  return lib->get();
}

}  // namespace qbk

// The program's libarchive functions. Unloaded, archive_error_string says
// why the library could not be loaded.
#define QBK_ARCHIVE_DEFINE(ret, name, params, args, unloaded)                    \
  extern "C" ret name params {                                                   \
    const qbk::ArchiveLibrary* lib = qbk::ProcessArchiveLibrary();               \
    if (lib == nullptr) return unloaded;                                         \
    return reinterpret_cast<decltype(&name)>(lib->Function(qbk::k_##name)) args; \
  }
// For archive_free this yields a function that returns ARCHIVE_FATAL without the library and
// otherwise calls entry k_archive_free with (a). Rows for void functions leave the last field
// empty, which makes a plain "return;". The cast takes its type from the function's own
// declaration.
QBK_ARCHIVE_FUNCTIONS(QBK_ARCHIVE_DEFINE)
#undef QBK_ARCHIVE_DEFINE

// Variadic, so passed on as a text already made.
extern "C" void archive_set_error(struct archive* a, int err, const char* format, ...) {
  const qbk::ArchiveLibrary* lib = qbk::ProcessArchiveLibrary();
  // The message is dropped: there is no library to keep it in.
  if (lib == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 bytes is cut off; the result still ends in a null.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  using SetError = void (*)(struct archive*, int, const char*, ...);
  // Passed through "%s" because the finished text may itself contain a percent sign: "50% done"
  // used as the format would be parsed again and read arguments that are not there.
  reinterpret_cast<SetError>(lib->Function(qbk::k_archive_set_error))(a, err, "%s", text);
}
