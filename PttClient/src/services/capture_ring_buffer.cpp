/*
 * Moves audio bytes through a fixed circular array. The writing side alone moves tail_, the taking
 * side moves head_ under consumer_, and both change fill_, always after they are done with the
 * bytes it accounts for.
 */
#include "capture_ring_buffer.h"

#include <algorithm>
#include <cstring>

CaptureRingBuffer::CaptureRingBuffer(size_t capacity) : buffer_(capacity) {}

bool CaptureRingBuffer::write(const void* data, size_t bytes)
{
    const size_t capacity = buffer_.size();
    if (bytes > capacity - fill_.load(std::memory_order_acquire))
        return false;
    if (bytes == 0)
        return true;
    const auto* in = static_cast<const uint8_t*>(data);
    // A chunk may wrap: with capacity 10, tail_ 8 and 5 bytes, two go to the end, three to the
    // start, and tail_ becomes 3.
    const size_t first = std::min(bytes, capacity - tail_);
    std::memcpy(buffer_.data() + tail_, in, first);
    std::memcpy(buffer_.data(), in + first, bytes - first);
    tail_ = (tail_ + bytes) % capacity;
    // Published after the copy, so a reader that sees the new count also sees the bytes.
    fill_.fetch_add(bytes, std::memory_order_release);
    return true;
}

size_t CaptureRingBuffer::read(void* out, size_t bytes)
{
    std::unique_lock<std::mutex> lock(consumer_, std::try_to_lock);
    if (!lock.owns_lock() || bytes == 0 || fill_.load(std::memory_order_acquire) < bytes)
        return 0;
    const size_t capacity = buffer_.size();
    auto* to = static_cast<uint8_t*>(out);
    const size_t first = std::min(bytes, capacity - head_);
    std::memcpy(to, buffer_.data() + head_, first);
    std::memcpy(to + first, buffer_.data(), bytes - first);
    head_ = (head_ + bytes) % capacity;
    // Lowered only after the copy; earlier, the producer could overwrite bytes still being read.
    fill_.fetch_sub(bytes, std::memory_order_release);
    return bytes;
}

void CaptureRingBuffer::clear()
{
    std::lock_guard<std::mutex> lock(consumer_);
    // Only what is there now: the producer may be appending at the same time.
    const size_t bytes = fill_.load(std::memory_order_acquire);
    head_ = (head_ + bytes) % buffer_.size();
    fill_.fetch_sub(bytes, std::memory_order_release);
}
