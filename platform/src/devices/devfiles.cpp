// Device files: CreateFileW on "PFXn:" and the file calls routed to the device's entry
// points.
//
// Each call on a file counts itself in the file (its gate) before it enters the driver
// and out again after, with one atomic step each way and no lock:
// a driver may block in a read for seconds, or open and call other devices from inside
// its entry points, and the calls of several threads never wait for each other here. A
// file being closed takes no new calls (they fail with ERROR_INVALID_HANDLE); calls
// already inside the driver carry on, and the driver's XXX_Close is what releases them.
//
// A failed open leaves the driver's last error; when the driver set none, the error is
// ERROR_OPEN_FAILED, so a failure never reads as success.
//
// Concurrency: see devmgr.h.
#include <algorithm>

#include "devices/devmgr.h"
#include "host/trace.h"
#include "kernel/faults.h"
#include "registry/registry_store.h"

namespace host::detail {

bool FileObject::EnterCall() {
    if ((gate.fetch_add(1, std::memory_order_acq_rel) & kClosing) == 0) return true;
    LeaveCall();  // refused; perhaps the last one out of a closed file all the same
    return false;
}

void FileObject::LeaveCall() {
    const int before = gate.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & kCount) != 1 || (before & kClosing) == 0) return;
    if (before & kRetired) {
        delete this;  // nobody else holds it any more
        return;
    }
    // The last call out of a file being closed: once the close is done, the file leaves
    // its device's list here (CloseFileObject left it there for this call), and a
    // deactivation waiting for the list to empty hears of it.
    std::shared_ptr<FileObject> last;  // dies outside DevLock
    {
        std::lock_guard<std::mutex> lock(DevLock());
        if (state != State::Closed) return;  // the close is still running and will see no call inside
        auto& files = device->files;
        auto it = std::find_if(files.begin(), files.end(), [this](const auto& f) { return f.get() == this; });
        if (it == files.end()) return;
        last = std::move(*it);
        files.erase(it);
    }
    DevChanged().notify_all();
}

void FileObject::Retire(FileObject* f) {
    if ((f->gate.fetch_or(kRetired, std::memory_order_acq_rel) & kCount) == 0) delete f;
}

BOOL CloseFileObject(const std::shared_ptr<FileObject>& file) {
    Device& dev = *file->device;
    {
        std::unique_lock<std::mutex> lock(DevLock());
        if (file->state == FileObject::State::Closing) {  // a deactivation is closing it
            DevChanged().wait(lock, [&] { return file->state == FileObject::State::Closed; });
        }
        if (file->state == FileObject::State::Closed) return TRUE;
        file->state = FileObject::State::Closing;
        file->gate.fetch_or(FileObject::kClosing, std::memory_order_acq_rel);
        ++dev.callsInside;
    }
    BOOL ok = TRUE;
    if (dev.ep.Close) {
        CallerScope caller(dev.tag.c_str());
        ok = dev.ep.Close(file->openContext);
    }
    {
        std::lock_guard<std::mutex> lock(DevLock());
        file->state = FileObject::State::Closed;
        // Calls still inside keep it listed; the last of them takes it off (LeaveCall).
        if ((file->gate.load(std::memory_order_acquire) & FileObject::kCount) == 0) {
            auto& files = dev.files;
            files.erase(std::remove(files.begin(), files.end(), file), files.end());
        }
        --dev.callsInside;
    }
    DevChanged().notify_all();
    return ok ? TRUE : FALSE;
}

// The called side of CloseHandle for a device file: the handle leaves the table first,
// so a second close of the same handle fails at once.
BOOL FileObject::Close(HANDLE h) {
    std::shared_ptr<FileObject> file = std::dynamic_pointer_cast<FileObject>(RemoveHandle(h));
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseFileObject(file);
}

namespace {

// A call through an open file, counted in and out around the entry point. The handle
// is only borrowed while the call counts itself in: the file's gate then keeps it alive,
// so a call moves no reference count and takes no lock.
class FileCall {
public:
    explicit FileCall(HANDLE h) : file_(Enter(h)), caller_(file_ ? file_->device->tag.c_str() : nullptr) {}
    ~FileCall() {
        if (file_) file_->LeaveCall();
    }
    FileCall(const FileCall&) = delete;
    FileCall& operator=(const FileCall&) = delete;

    // False (last error ERROR_INVALID_HANDLE) when the handle is not an open file.
    bool Entered() const {
        if (!file_) SetLastError(ERROR_INVALID_HANDLE);
        return file_ != nullptr;
    }
    const DeviceEntryPoints& Ep() const { return file_->device->ep; }
    DWORD_PTR Context() const { return file_->openContext; }

private:
    static FileObject* Enter(HANDLE h) {
        HandleBorrow obj(h);
        if (!obj.get() || obj.get()->type != &kFileType) return nullptr;
        auto* file = static_cast<FileObject*>(obj.get());
        return file->EnterCall() ? file : nullptr;
    }

    FileObject* const file_;
    CallerScope caller_;  // after file_: named from it
};

}  // namespace
}  // namespace host::detail

namespace host {

DWORD_PTR OpenContextOf(HANDLE h) {
    std::shared_ptr<detail::KernelObject> obj = detail::LookupHandle(h);
    if (!obj || obj->type != &detail::kFileType) return 0;
    return static_cast<detail::FileObject*>(obj.get())->openContext;
}

}  // namespace host

using namespace host::detail;

namespace {

// The device named and a new file object for it, the device counted as entered; an
// error code when there is none to open.
DWORD EnterDeviceToOpen(LPCWSTR lpFileName, std::shared_ptr<Device>* dev, std::shared_ptr<FileObject>* file) {
    try {
        *file = std::shared_ptr<FileObject>(new FileObject, FileObject::Retire);
        std::u16string name(lpFileName);
        std::lock_guard<std::mutex> lock(DevLock());
        *dev = FindDeviceLocked(name);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!*dev) return ERROR_FILE_NOT_FOUND;
    if (!(*dev)->ep.Open) return ERROR_NOT_SUPPORTED;
    // An injected fault refuses the handle before the driver sees the open.
    if (ShouldFailObjectCreation()) return ERROR_NOT_ENOUGH_MEMORY;
    std::lock_guard<std::mutex> lock(DevLock());
    if ((*dev)->stopping) return ERROR_FILE_NOT_FOUND;
    ++(*dev)->callsInside;
    return ERROR_SUCCESS;
}

// Lists the driver's open with its device and leaves the device; an error code (the
// open closed again) when the device began to stop meanwhile or memory ran out.
DWORD ListOpenAndLeave(Device& dev, const std::shared_ptr<FileObject>& file, DWORD_PTR context) {
    bool listed = false;
    DWORD refusal = ERROR_DEVICE_NOT_AVAILABLE;  // the device began to stop during the open
    {
        std::lock_guard<std::mutex> lock(DevLock());
        if (!dev.stopping) {
            try {
                dev.files.push_back(file);
                listed = true;
            } catch (...) {
                refusal = ERROR_NOT_ENOUGH_MEMORY;
            }
        }
    }
    if (!listed) {
        if (dev.ep.Close) {  // still counted inside: no Deinit yet
            CallerScope caller(dev.tag.c_str());
            dev.ep.Close(context);
        }
        LeaveDevice(dev);
        return refusal;
    }
    LeaveDevice(dev);
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<Device> dev;
    std::shared_ptr<FileObject> file;
    if (const DWORD refusal = EnterDeviceToOpen(lpFileName, &dev, &file); refusal != ERROR_SUCCESS) {
        SetLastError(refusal);
        return INVALID_HANDLE_VALUE;
    }

    SetLastError(ERROR_SUCCESS);
    DWORD_PTR context = 0;
    {
        CallerScope caller(dev->tag.c_str());
        context = dev->ep.Open(dev->context, dwDesiredAccess, dwShareMode);
    }
    if (context == 0) {
        DWORD error = GetLastError();
        LeaveDevice(*dev);
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_OPEN_FAILED);
        return INVALID_HANDLE_VALUE;
    }
    file->device = dev;
    file->openContext = context;
    if (const DWORD refusal = ListOpenAndLeave(*dev, file, context); refusal != ERROR_SUCCESS) {
        SetLastError(refusal);
        return INVALID_HANDLE_VALUE;
    }

    HANDLE h = InsertHandle(file);
    if (h == nullptr) {
        CloseFileObject(file);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

extern "C" BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                         LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (lpOverlapped != nullptr) {  // device files here are synchronous only
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FileCall call(hFile);
    if (!call.Entered()) return FALSE;
    if (!call.Ep().Read) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    host::trace::Scope span("read", call.Ep().Read, nNumberOfBytesToRead);
    DWORD n = call.Ep().Read(call.Context(), lpBuffer, nNumberOfBytesToRead);
    if (n == 0xFFFFFFFFu) return FALSE;  // the driver's last error stands
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = n;
    return TRUE;
}

extern "C" BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                          LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (lpOverlapped != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FileCall call(hFile);
    if (!call.Entered()) return FALSE;
    if (!call.Ep().Write) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    host::trace::Scope span("write", call.Ep().Write, nNumberOfBytesToWrite);
    DWORD n = call.Ep().Write(call.Context(), lpBuffer, nNumberOfBytesToWrite);
    if (n == 0xFFFFFFFFu) return FALSE;
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = n;
    return TRUE;
}

extern "C" BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize,
                                LPVOID lpOutBuf, DWORD nOutBufSize, LPDWORD lpBytesReturned,
                                LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FileCall call(hDevice);
    if (!call.Entered()) return FALSE;
    if (!call.Ep().IOControl) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    host::trace::Scope span("ioctl", call.Ep().IOControl, dwIoControlCode);
    BOOL ok = call.Ep().IOControl(call.Context(), dwIoControlCode, static_cast<PBYTE>(lpInBuf), nInBufSize,
                                  static_cast<PBYTE>(lpOutBuf), nOutBufSize, lpBytesReturned);
    return ok ? TRUE : FALSE;
}

extern "C" DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    FileCall call(hFile);
    if (!call.Entered()) return 0xFFFFFFFFu;
    if (!call.Ep().Seek) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0xFFFFFFFFu;
    }
    return call.Ep().Seek(call.Context(), lDistanceToMove, dwMoveMethod);
}
