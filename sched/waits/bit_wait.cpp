// Bit waits on hashed shared queues.
//
// The queue of a word and bit is picked by hashing ((address << 5) | bit). The words live in
// the linear map, but a key outside it (a word in the image's own data above the mapped
// memory, or a bad pointer) must still pick a queue inside the table: the hash is always
// reduced to the table's size, never used to find a page record first.
#include "sched/waits/wait.h"

#include "core/process/task_record.h"

namespace kern {

namespace {

wait_head_record bit_wait_table[bit_wait_table_size];
bool bit_wait_table_ready;

void bit_wait_table_init() {
    for (auto& h : bit_wait_table) wait_head_init(&h);
    __atomic_store_n(&bit_wait_table_ready, true, __ATOMIC_RELEASE);
}

}  // namespace

u32 bit_wait_hash(const void* word, u32 bit, u32 table_bits) {
    u32 v = (u32(reinterpret_cast<uptr>(word)) << 5) | bit;
    return table_bits ? (v * 0x9e370001u) >> (32 - table_bits) : 0;
}

wait_head_record* bit_wait_queue_of(const void* word, u32 bit) {
    if (kern_unlikely(!__atomic_load_n(&bit_wait_table_ready, __ATOMIC_ACQUIRE))) {
        static spinlock init_lock = SPINLOCK_INIT("bit_wait_table.init");
        spinlock_irqsave_guard g(init_lock);
        if (!bit_wait_table_ready) bit_wait_table_init();
    }
    return &bit_wait_table[bit_wait_hash(word, bit, bit_wait_table_bits)];
}

int bit_wait_wake_callback(wait_entry_record* entry, u32 mode, int wake_flags, void* key) {
    auto* be = container_of(entry, bit_wait_entry, entry);
    auto* k = static_cast<bit_wait_key*>(key);
    if (!k || be->key.word != k->word || be->key.bit != k->bit) return 0;
    if (__atomic_load_n(static_cast<u32*>(k->word) + k->bit / 32, __ATOMIC_ACQUIRE) & (1u << (k->bit % 32)))
        return 0;
    return wake_entry_and_unlink(entry, mode, wake_flags, key);
}

void bit_wait_entry_init(bit_wait_entry* e, void* word, u32 bit) {
    e->key = {word, bit};
    wait_entry_init(&e->entry, current_task(), bit_wait_wake_callback);
}

void bit_waiters_wake_on_queue(wait_head_record* head, void* word, u32 bit) {
    if (!wait_head_has_waiters(head)) return;
    bit_wait_key key{word, bit};
    wait_queue_wake(head, wake_mode_normal, 1, &key);
}

void bit_waiters_wake(void* word, u32 bit) { bit_waiters_wake_on_queue(bit_wait_queue_of(word, bit), word, bit); }

}  // namespace kern
