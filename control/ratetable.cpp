/*
 * For each update rate in microseconds, keeps a bitmap of the indices handed out, a count of set
 * bits and a high-water mark one past the highest index ever handed out. check_out creates a
 * rate's entry on first use. It then reuses the lowest free index below the mark or extends the
 * mark. check_in clears the bit and drops the entry once nothing is out and it has no view, as
 * drop_unused does for every entry.
 */
#include "control/ratetable.h"

#include <algorithm>
#include <bit>
#include <new>

namespace zq::control {

namespace {

constexpr size_t kInitialBitmapWords = 10;
constexpr size_t kBitmapGrowth = 10;

// Makes the bitmap cover word w (growth as the table has always grown: at
// least 10 words, and one word of room beyond the index).
void cover_word(UpdateRateEntry& e, size_t w) {
  const size_t cap = e.bitmap.size();
  // Example: 10 words and index 320 (word 10) grow by max(10, 1) to 20 words; word 40 grows by
  // max(10, 31) to 41 words.
  if (w + 1 >= cap) e.bitmap.resize(cap + std::max(kBitmapGrowth, w - cap + 1), 0u);
}

void set_bit(UpdateRateEntry& e, int32_t index) {
  const size_t w = size_t(index) / 32;
  cover_word(e, w);
  const uint32_t bit = 1u << (uint32_t(index) % 32);
  // A bit already set leaves used unchanged, so an index checked out twice counts once.
  if ((e.bitmap[w] & bit) == 0) {
    e.bitmap[w] |= bit;
    ++e.used;
  }
}

}  // namespace

bool UpdateRateEntry::is_out(int32_t index) const {
  if (index < 0 || size_t(index) / 32 >= bitmap.size()) return false;
  return (bitmap[size_t(index) / 32] >> (uint32_t(index) % 32)) & 1u;
}

int32_t UpdateRateEntry::highest_out() const {
  for (size_t w = bitmap.size(); w-- > 0;) {
    // Example: word 1 holding 0x5 has 29 leading zeros, giving 32 + 31 - 29 = 34.
    if (bitmap[w] != 0) return int32_t(w * 32 + 31 - size_t(std::countl_zero(bitmap[w])));
  }
  return -1;
}

UpdateRateEntry* UpdateRateTable::find(int32_t rate_us) {
  for (auto& e : entries_)
    if (e->rate_us == rate_us) return e.get();
  return nullptr;
}

const UpdateRateEntry* UpdateRateTable::find(int32_t rate_us) const {
  for (const auto& e : entries_)
    if (e->rate_us == rate_us) return e.get();
  return nullptr;
}

HRESULT UpdateRateTable::check_out(int32_t rate_us, int32_t* index) {
  if (index == nullptr || !rate_acceptable(rate_us)) return E_INVALIDARG;
  const int32_t wanted = *index;
  if (wanted < -1 || wanted > kMaxTbtIndex) return E_INVALIDARG;
  try {
    UpdateRateEntry* e = find(rate_us);
    std::unique_ptr<UpdateRateEntry> fresh;
    if (e == nullptr) {
      fresh = std::make_unique<UpdateRateEntry>();
      fresh->rate_us = rate_us;
      fresh->bitmap.assign(kInitialBitmapWords, 0u);
      entries_.reserve(entries_.size() + 1);  // the insertion below cannot fail any more
      e = fresh.get();
    }
    // Work on a copy of the bitmap so that a failed growth checks nothing out.
    UpdateRateEntry next = *e;
    int32_t got = -1;
    if (wanted == -1) {
      // The scan runs only when a hole exists below the mark, and it takes the lowest free index.
      if (next.used < next.high_water) {
        for (int32_t i = 0; i < next.high_water; ++i) {
          if (!next.is_out(i)) {
            got = i;
            break;
          }
        }
      }
      if (got < 0) {
        // No hole, and the mark is already past the largest index, so no index is left to hand
        // out.
        if (next.high_water > kMaxTbtIndex) return E_OUTOFMEMORY;
        got = next.high_water;
      }
    } else {
      got = wanted;
    }
    next.high_water = std::max(next.high_water, got + 1);
    set_bit(next, got);
    // The entry changes only after set_bit can no longer throw; a new entry joins the table last,
    // where the earlier reserve keeps push_back from throwing.
    e->high_water = next.high_water;
    e->used = next.used;
    e->bitmap.swap(next.bitmap);
    if (fresh) entries_.push_back(std::move(fresh));
    *index = got;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT UpdateRateTable::check_in(int32_t rate_us, int32_t index) {
  if (index < 0) return E_FAIL;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    UpdateRateEntry& e = **it;
    if (e.rate_us != rate_us || size_t(index) / 32 >= e.bitmap.size()) continue;
    if (e.is_out(index)) {
      e.bitmap[size_t(index) / 32] &= ~(1u << (uint32_t(index) % 32));
      --e.used;
    }
    // An index that is not out still gives S_OK. Returning right after the erase keeps the
    // invalidated iterator unused.
    if (e.used == 0 && !e.has_view()) entries_.erase(it);
    return S_OK;
  }
  return E_FAIL;
}

void UpdateRateTable::drop_unused() {
  std::erase_if(entries_, [](const auto& e) { return e->used == 0 && !e->has_view(); });
}

bool persistence_mark_acceptable(float mark) { return mark >= 0.0f && mark <= 1.0f; }  // false for NaN

HRESULT over_persistence_mark(double difference_ms, float mark, int32_t keep_minutes) {
  // Example: mark 0.5 with 10 keep minutes gives 300000 ms, and a difference of exactly that
  // returns S_OK.
  const double limit = double(mark) * double(keep_minutes) * 60.0 * 1000.0;
  return difference_ms >= limit ? S_OK : S_FALSE;
}

}  // namespace zq::control
