// The two first-in first-out queues of the relay, as plain records that are
// empty when zeroed (the records that hold them are calloc'd or cleared with
// `= {}`), with no locking of their own: the owner's lock, if any, covers
// them. Bounds in bytes or hysteresis stay with the owner, who knows what an
// element weighs.
//
// - vl_fifo<T>: an intrusive list of heap nodes, each with a `T *next`
//   member; the nodes are malloc'd with their payload behind them, so the
//   queue never allocates. Pop one, or take the whole chain at once to walk
//   it outside the lock.
// - vl_ring<T, N>: N slots held inline, for queues with a fixed bound whose
//   elements are copied in (a full ring refuses the new element).
#pragma once

#include <cstddef>

template <typename T> struct vl_fifo {
    T *head;
    T *tail;
};

template <typename T> bool vl_fifo_empty(const vl_fifo<T> &q) {
    return q.head == nullptr;
}

// Appends `node`, which the queue owns until it is popped or taken.
template <typename T> void vl_fifo_push(vl_fifo<T> &q, T *node) {
    node->next = nullptr;
    if (q.tail)
        q.tail->next = node;
    else
        q.head = node;
    q.tail = node;
}

// The oldest node, unlinked; NULL when empty.
template <typename T> T *vl_fifo_pop(vl_fifo<T> &q) {
    T *node = q.head;
    if (!node) return nullptr;
    q.head = node->next;
    if (!q.head) q.tail = nullptr;
    node->next = nullptr;
    return node;
}

// Every node in order as one chain linked by `next` (NULL when empty); the
// queue is empty afterwards.
template <typename T> T *vl_fifo_take_all(vl_fifo<T> &q) {
    T *chain = q.head;
    q.head = q.tail = nullptr;
    return chain;
}

template <typename T, size_t N> struct vl_ring {
    T slots[N];
    size_t head;  // index of the oldest element
    size_t count; // elements held, 0..N
};

template <typename T, size_t N> bool vl_ring_full(const vl_ring<T, N> &r) {
    return r.count >= N;
}

// The slot for a new newest element, to be filled by the caller; NULL when
// the ring is full.
template <typename T, size_t N> T *vl_ring_push(vl_ring<T, N> &r) {
    if (r.count >= N) return nullptr;
    T *slot = &r.slots[(r.head + r.count) % N];
    r.count++;
    return slot;
}

// The element `i` places after the oldest (0 = the oldest); NULL past the end.
template <typename T, size_t N> T *vl_ring_at(vl_ring<T, N> &r, size_t i) {
    return i < r.count ? &r.slots[(r.head + i) % N] : nullptr;
}
template <typename T, size_t N> const T *vl_ring_at(const vl_ring<T, N> &r, size_t i) {
    return i < r.count ? &r.slots[(r.head + i) % N] : nullptr;
}

// Empties the ring; the elements need no release.
template <typename T, size_t N> void vl_ring_clear(vl_ring<T, N> &r) {
    r.head = 0;
    r.count = 0;
}

// Drops the oldest element (the caller has released what it held); nothing
// when empty.
template <typename T, size_t N> void vl_ring_pop(vl_ring<T, N> &r) {
    if (r.count == 0) return;
    r.head = (r.head + 1) % N;
    r.count--;
}
