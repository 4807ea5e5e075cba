// The sums of squares are taken in index order, without fused multiply-add, exactly as the cosine
// of the searches takes them, so that the stored norms are the ones that cosine divides by.
#pragma GCC optimize("fp-contract=off")

#include "store/quantized_embeddings.h"

#include <algorithm>
#include <cmath>
#include <map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace papyrel::store {

namespace {

// Integers run from -127 to 127, so the range is symmetric and a product of two of them is at most
// 16129 in size.
constexpr float kLevels = 127.0f;
// What the float arithmetic of the exact cosine and of the approximation may add to the bound.
constexpr float kAbsoluteSlack = 1e-4f;
constexpr float kRelativeSlack = 1e-4f;

// Exact integer sum of products. A 32-bit sum holds at least 133144 components at the largest
// product, 16129.
std::int32_t integer_dot(const std::int8_t* c, const std::int16_t* q, std::size_t d) {
  std::int32_t sum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  // With d = 20, one round takes components 0 to 15 and the plain loop below takes 16 to 19;
  // without SSE2 that loop takes them all.
  for (; i + 16 <= d; i += 16) {
    const __m128i c8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    // Each byte doubled into a 16-bit lane, then shifted back with its sign.
    const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(c8, c8), 8);
    // For example -2 is the byte FE, doubled to FEFE, and the arithmetic shift by 8 leaves FFFE,
    // which is -2 in 16 bits.
    const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(c8, c8), 8);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i))));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i + 8))));
  }
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
  for (; i < d; ++i) sum += static_cast<std::int32_t>(c[i]) * static_cast<std::int32_t>(q[i]);
  return sum;
}

}  // namespace

QuantizedEmbeddings quantize_embeddings(const std::vector<const std::vector<float>*>& vectors) {
  QuantizedEmbeddings copy;
  const std::size_t n = vectors.size();
  std::map<std::size_t, std::size_t> lengths;
  for (const auto* v : vectors)
    if (!v->empty()) ++lengths[v->size()];
  std::size_t most = 0;
  // Lengths come in ascending order and a tie does not replace the earlier one: three vectors of
  // 384 and three of 768 give 384.
  for (const auto& [length, count] : lengths)
    if (count > most) {
      most = count;
      copy.dimension = length;
    }
  const std::size_t d = copy.dimension;
  // Entries scored exactly keep a zero-filled slot too, so that entry k starts at k * d whatever
  // came before it.
  copy.values.assign(n * d, 0);
  copy.scale.assign(n, 0.0f);
  copy.norm.assign(n, 0.0f);
  copy.l1.assign(n, 0.0f);
  // The mark is cleared as the last step of an entry, so each `continue` below leaves that entry
  // to exact scoring.
  copy.exact_only.assign(n, 1);
  for (std::size_t k = 0; k < n; ++k) {
    const std::vector<float>& v = *vectors[k];
    if (d == 0 || v.size() != d) continue;
    float max = 0.0f, squares = 0.0f, l1 = 0.0f;
    bool finite = true;
    for (float x : v) {
      finite = finite && std::isfinite(x);
      max = std::max(max, std::fabs(x));
      squares += x * x;
      l1 += std::fabs(x);
    }
    // Finite non-zero values can still have an unusable sum of squares: 1e-30 squared underflows
    // to 0, and 1e20 squared overflows a float.
    if (!finite || max == 0.0f || !(squares > 0.0f) || !std::isfinite(squares)) continue;
    // With a largest value of 0.5 the step is about 0.00394; -0.1 becomes -25.4, is stored as -25
    // and reads back as about -0.0984, within half a step.
    const float scale = max / kLevels;
    std::int8_t* out = copy.values.data() + k * d;
    for (std::size_t i = 0; i < d; ++i)
      out[i] = static_cast<std::int8_t>(std::clamp(std::nearbyint(v[i] / scale), -kLevels, kLevels));
    copy.scale[k] = scale;
    copy.norm[k] = std::sqrt(squares);
    copy.l1[k] = l1;
    copy.exact_only[k] = 0;
  }
  return copy;
}

QuantizedQuery quantize_query(const QuantizedEmbeddings& copy, const std::vector<float>& q) {
  QuantizedQuery out;
  if (copy.dimension == 0 || q.size() != copy.dimension) return out;
  float max = 0.0f, squares = 0.0f;
  for (float x : q) {
    if (!std::isfinite(x)) return out;
    max = std::max(max, std::fabs(x));
    squares += x * x;
  }
  if (max == 0.0f || !(squares > 0.0f) || !std::isfinite(squares)) return out;
  out.scale = max / kLevels;
  out.norm = std::sqrt(squares);
  out.values.resize(q.size());
  float l1 = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) {
    out.values[i] = static_cast<std::int16_t>(std::clamp(std::nearbyint(q[i] / out.scale), -kLevels, kLevels));
    l1 += std::fabs(static_cast<float>(out.values[i]));
  }
  // Taken from the rounded integers, not from q itself, because the error bound multiplies the
  // entry's rounding error by the rounded query.
  out.l1 = l1 * out.scale;
  out.usable = true;
  return out;
}

// Needs a usable query and an entry whose `exact_only` is 0; otherwise the norms may be 0 and the
// query may hold no integers.
void approximate_cosine(const QuantizedEmbeddings& copy, const QuantizedQuery& query, std::size_t k, float& approx,
                        float& error) {
  const std::size_t d = copy.dimension;
  const std::int32_t dot = integer_dot(copy.values.data() + k * d, query.values.data(), d);
  const float scale = copy.scale[k];
  const float denominator = copy.norm[k] * query.norm;
  approx = query.scale * scale * static_cast<float>(dot) / denominator;
  // |q·c − q̂·ĉ| ≤ max|q − q̂| Σ|c| + max|c − ĉ| Σ|q̂|, each rounding being at most half a step.
  const float dot_error = 0.5f * query.scale * copy.l1[k] + 0.5f * scale * query.l1;
  // Dividing by the same norms turns the bound on the dot product into one on the cosine.
  error = dot_error / denominator + kAbsoluteSlack + kRelativeSlack * std::fabs(approx);
}

}  // namespace papyrel::store
