#include "store/stream_save.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "gob/writer.h"
#include "store/file_ops.h"
#include "store/store_codec.h"

namespace kestrum::store {
namespace {

// Large writes keep the system-call count low; a few of them keep the disk busy while the
// encoder catches up, and the total stays a few MiB whatever the store's size.
constexpr size_t kChunkBytes = 1 << 20;
constexpr size_t kChunks = 4;

// Full buffers go to a writer thread in order; empty ones come back for the encoder. After a
// failed write the thread only hands buffers back, so the encoder still runs to its end.
class BufferPipe final : public gob::ChunkSink {
public:
  BufferPipe(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    for (size_t i = 0; i < kChunks; ++i) {
      storage_.push_back(std::make_unique<uint8_t[]>(kChunkBytes));
      free_.push_back(storage_.back().get());
    }
    thread_ = std::thread([this] { drain(); });
  }
  ~BufferPipe() override {
    if (thread_.joinable()) (void)finish(nullptr, 0);
  }
  BufferPipe(const BufferPipe&) = delete;
  BufferPipe& operator=(const BufferPipe&) = delete;

  // The first buffer to write into.
  uint8_t* take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !free_.empty(); });
    uint8_t* b = free_.back();
    free_.pop_back();
    return b;
  }

  uint8_t* exchange(uint8_t* full, size_t size) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      full_.emplace_back(full, size);
    }
    cv_.notify_all();
    return take();
  }

  // Queues the last buffer (null: none), waits until everything is written and returns the
  // first write error.
  Status finish(uint8_t* last, size_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (last != nullptr) full_.emplace_back(last, size);
      closed_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (error_) return *error_;
    return {};
  }

private:
  void drain() {
    for (;;) {
      std::pair<uint8_t*, size_t> chunk;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !full_.empty() || closed_; });
        if (full_.empty()) return;
        chunk = full_.front();
        full_.pop_front();
      }
      // error_ is only touched by this thread until finish() has joined it.
      if (!error_) {
        Status st =
            writeAll(fd_, {reinterpret_cast<const char*>(chunk.first), chunk.second}, path_);
        if (!st.ok()) error_ = st.error();
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        free_.push_back(chunk.first);
      }
      cv_.notify_all();
    }
  }

  const int fd_;
  const std::string path_;
  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t*> free_;                   // guarded by mu_
  std::deque<std::pair<uint8_t*, size_t>> full_; // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  std::optional<Error> error_;
  std::thread thread_;
};

} // namespace

Status streamStore(const records::ProjectStore& store, int fd, const std::string& path) {
  auto head = storeStreamHead(store);
  if (!head.ok()) return head.error();
  if (Status st = writeAll(fd, *head, path); !st.ok()) return st;
  BufferPipe pipe(fd, path);
  gob::Writer w(pipe, pipe.take(), kChunkBytes);
  streamStoreValue(store, w);
  w.flush();
  return pipe.finish(nullptr, 0);
}

} // namespace kestrum::store
