#ifndef PTT_CAPTURE_RING_BUFFER_H
#define PTT_CAPTURE_RING_BUFFER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

/* Captured audio waiting for the engine: one producer (the capture callback), one consumer
 * (the RTP send thread's pull). Whole chunks only: a chunk that does not fit is dropped, a
 * read that is not fully there takes nothing. clear() takes bytes as the consumer does and is
 * serialised with read() by a lock that read() only tries, so the pull never waits. */
class CaptureRingBuffer {
public:
    static constexpr size_t kCapacity = 40960;

    explicit CaptureRingBuffer(size_t capacity = kCapacity);

    /* Producer: true when all `bytes` were appended, false (nothing written) when they don't fit. */
    bool write(const void* data, size_t bytes);
    /* Consumer: `bytes` when that many were there and were moved out, else 0 and nothing taken. */
    size_t read(void* out, size_t bytes);
    /* Empties the buffer, as a consumer. */
    void clear();
    size_t fill() const { return fill_.load(std::memory_order_acquire); }
    size_t capacity() const { return buffer_.size(); }

private:
    std::vector<uint8_t> buffer_;
    size_t head_ = 0; // consumer's read position
    size_t tail_ = 0; // producer's write position
    std::atomic<size_t> fill_{0};
    std::mutex consumer_;
};

#endif
