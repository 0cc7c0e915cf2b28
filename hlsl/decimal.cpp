#include "hlsl/decimal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace talvo::hlsl {
namespace {

// An unsigned integer of any size, 32-bit limbs, least significant first,
// no leading zero limbs: exact arithmetic for the decimal's value.
class Big {
 public:
  explicit Big(uint32_t v = 0) {
    if (v) limbs_.push_back(v);
  }
  bool Zero() const { return limbs_.empty(); }
  int Bits() const { return limbs_.empty() ? 0 : int(32 * (limbs_.size() - 1)) + 32 - __builtin_clz(limbs_.back()); }
  void MulAdd(uint32_t mul, uint32_t add) {
    uint64_t carry = add;
    for (uint32_t& l : limbs_) {
      const uint64_t v = uint64_t(l) * mul + carry;
      l = uint32_t(v);
      carry = v >> 32;
    }
    if (carry) limbs_.push_back(uint32_t(carry));
  }
  void MulPow10(int n) {
    for (; n >= 9; n -= 9) MulAdd(1000000000u, 0);
    static constexpr uint32_t kPow[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    if (n > 0) MulAdd(kPow[n], 0);
  }
  void Shl(int n) {
    if (limbs_.empty() || n == 0) return;
    const int whole = n / 32, bits = n % 32;
    if (bits) {
      uint32_t carry = 0;
      for (uint32_t& l : limbs_) {
        const uint32_t next = l >> (32 - bits);
        l = (l << bits) | carry;
        carry = next;
      }
      if (carry) limbs_.push_back(carry);
    }
    limbs_.insert(limbs_.begin(), size_t(whole), 0u);
  }
  // -1, 0 or 1 as *this is less than, equal to or greater than o.
  int Compare(const Big& o) const {
    if (limbs_.size() != o.limbs_.size()) return limbs_.size() < o.limbs_.size() ? -1 : 1;
    for (size_t i = limbs_.size(); i-- > 0;) {
      if (limbs_[i] != o.limbs_[i]) return limbs_[i] < o.limbs_[i] ? -1 : 1;
    }
    return 0;
  }
  // *this -= o, where o <= *this.
  void Sub(const Big& o) {
    int64_t borrow = 0;
    for (size_t i = 0; i < limbs_.size(); ++i) {
      int64_t v = int64_t(limbs_[i]) - borrow - (i < o.limbs_.size() ? int64_t(o.limbs_[i]) : 0);
      borrow = v < 0;
      limbs_[i] = uint32_t(v + (borrow << 32));
    }
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }

 private:
  std::vector<uint32_t> limbs_;
};

}  // namespace

bool ParseDecimal(std::string_view s, double* out) {
  size_t i = 0;
  const bool negative = i < s.size() && s[i] == '-';
  if (negative) ++i;
  auto digit = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  // The digits as one integer m, the value m * 10^exp10.
  std::string_view digits_int, digits_frac;
  const size_t int_start = i;
  while (digit(i)) ++i;
  digits_int = s.substr(int_start, i - int_start);
  if (i < s.size() && s[i] == '.') {
    const size_t frac_start = ++i;
    while (digit(i)) ++i;
    digits_frac = s.substr(frac_start, i - frac_start);
  }
  if (digits_int.empty() && digits_frac.empty()) return false;
  int64_t exp10 = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (!digit(i)) return false;
    for (; digit(i); ++i) {
      // Past any double's range either way; more digits change nothing.
      if (exp10 < 100000000) exp10 = exp10 * 10 + (s[i] - '0');
    }
    if (exp_negative) exp10 = -exp10;
  }
  if (i != s.size()) return false;

  // The significant digits: without leading zeros, trailing zeros moved into
  // the exponent.
  std::string all;
  all.reserve(digits_int.size() + digits_frac.size());
  all.append(digits_int).append(digits_frac);
  exp10 -= int64_t(digits_frac.size());
  size_t first = all.find_first_not_of('0');
  double value = 0;
  if (first != std::string::npos) {
    size_t last = all.find_last_not_of('0');
    exp10 += int64_t(all.size() - 1 - last);
    const std::string_view sig = std::string_view(all).substr(first, last + 1 - first);
    const int64_t n = int64_t(sig.size());
    // The value lies in [10^(n-1+exp10), 10^(n+exp10)).
    if (n - 1 + exp10 > 309) {
      value = HUGE_VAL;
    } else if (n + exp10 < -324) {
      value = 0;
    } else {
      // value = num / den exactly.
      Big num, den(1);
      for (char c : sig) num.MulAdd(10, uint32_t(c - '0'));
      if (exp10 >= 0) {
        num.MulPow10(int(exp10));
      } else {
        den.MulPow10(int(-exp10));
      }
      // e2 = floor(log2(value)): num / den lies in (2^(b-1), 2^(b+1)).
      int e2 = num.Bits() - den.Bits();
      {
        Big a = num, b = den;
        if (e2 >= 0) {
          b.Shl(e2);
        } else {
          a.Shl(-e2);
        }
        if (a.Compare(b) < 0) --e2;
      }
      // The last kept bit's weight: 53 bits for a normal double, fewer for a
      // subnormal one, whose last bit weighs 2^-1074.
      const int lsb = std::max(e2 - 52, -1074);
      // q = floor(value * 2^(1 - lsb)): the kept bits and one more, at most 54
      // bits, read off one at a time; the rest of the division is the sticky
      // bit.
      const int scale = 1 - lsb;
      if (scale >= 0) {
        num.Shl(scale);
      } else {
        den.Shl(-scale);
      }
      uint64_t q = 0;
      for (int bit = 54; bit >= 0; --bit) {
        Big d = den;
        d.Shl(bit);
        if (num.Compare(d) >= 0) {
          num.Sub(d);
          q |= uint64_t(1) << bit;
        }
      }
      uint64_t mantissa = q >> 1;
      const bool half = (q & 1) != 0, sticky = !num.Zero();
      if (half && (sticky || (mantissa & 1))) ++mantissa;
      // Exact: mantissa <= 2^53; past the largest double it is infinity.
      value = std::ldexp(double(mantissa), lsb);
    }
  }
  *out = negative ? -value : value;
  return true;
}

}  // namespace talvo::hlsl
