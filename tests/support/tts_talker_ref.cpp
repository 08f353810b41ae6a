// The f64 model of the talker's transformer step and text projection.
#include <algorithm>
#include <cmath>

#include "support/tts_ref.h"

namespace testsupport::tts_ref {

namespace {

constexpr std::size_t kRefHead = 128;

// The column count is taken from x, so w must hold rows times x.size() values.
std::vector<double> refMatvec(const std::vector<double>& w, const std::vector<double>& x, std::size_t rows) {
  const std::size_t cols = x.size();
  std::vector<double> y(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < cols; ++j) y[r] += w[r * cols + j] * x[j];
  return y;
}

// The 1e-6 sits under the root, so an all-zero input gives a finite factor of 1000 and a zero
// result instead of a division by zero.
std::vector<double> refRms(const std::vector<double>& v, const std::vector<double>& w) {
  double ss = 0;
  for (double x : v) ss += x * x;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(v.size()) + 1e-6);
  std::vector<double> y(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) y[i] = v[i] * inv * w[i];
  return y;
}

// Normalizes each 128-value head separately with the same 128 scales in w, then rotates it by its
// position. The order matters because the scales differ within a rotated pair. Position 0 leaves
// the normalized values unrotated.
void refHeads(std::vector<double>& v, const std::vector<double>& w, std::size_t pos) {
  for (std::size_t h = 0; h * kRefHead < v.size(); ++h) {
    double* x = v.data() + h * kRefHead;
    double ss = 0;
    for (std::size_t i = 0; i < kRefHead; ++i) ss += x[i] * x[i];
    const double inv = 1.0 / std::sqrt(ss / kRefHead + 1e-6);
    for (std::size_t i = 0; i < kRefHead; ++i) x[i] = x[i] * inv * w[i];
    for (std::size_t j = 0; j < kRefHead / 2; ++j) {
      // Pair 0 turns by pos radians and later pairs more slowly: for j = 32 the factor is 1e6 to
      // the power -0.5, or 0.001 radians per position.
      const double angle = static_cast<double>(pos) * std::pow(1e6, -2.0 * static_cast<double>(j) / kRefHead);
      const double a = x[j], b = x[j + kRefHead / 2];
      x[j] = a * std::cos(angle) - b * std::sin(angle);
      x[j + kRefHead / 2] = a * std::sin(angle) + b * std::cos(angle);
    }
  }
}

double refSilu(double y) { return y / (1.0 + std::exp(-y)); }

}  // namespace

// Call it with pos = 0, 1, 2 and so on, using the same caches: attention reads all rows up to pos,
// and a skipped position would leave an empty row. kc and vc must already hold one entry per
// layer.
std::vector<double> lmStep(const std::vector<LmLayer>& layers, const LmShape& s, const std::vector<double>& x,
                           std::size_t pos, std::vector<Mat>& kc, std::vector<Mat>& vc,
                           const std::vector<double>& final_norm) {
  const std::size_t qw = s.heads * kRefHead, kvw = s.kv_heads * kRefHead, group = s.heads / s.kv_heads;
  std::vector<double> h = x;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const LmLayer& L = layers[l];
    const auto xn = refRms(h, L.attn_norm);
    auto q = refMatvec(L.q, xn, qw), k = refMatvec(L.k, xn, kvw), v = refMatvec(L.v, xn, kvw);
    refHeads(q, L.qn, pos);
    refHeads(k, L.kn, pos);
    if (kc[l].size() <= pos) kc[l].resize(pos + 1);
    if (vc[l].size() <= pos) vc[l].resize(pos + 1);
    // Keys are stored already normalized and rotated for their own position, so later steps use
    // them as they are. Repeating a position overwrites its row.
    kc[l][pos] = k;
    vc[l][pos] = v;
    std::vector<double> att(qw, 0.0);
    for (std::size_t hq = 0; hq < s.heads; ++hq) {
      // Neighbouring query heads share a key/value head: with 16 and 8 heads group is 2, so query
      // heads 4 and 5 both read from offset 256. heads must be a multiple of kv_heads.
      const std::size_t ko = hq / group * kRefHead;
      std::vector<double> p(pos + 1);
      double mx = -INFINITY, sum = 0;
      for (std::size_t t = 0; t <= pos; ++t) {
        double d = 0;
        for (std::size_t i = 0; i < kRefHead; ++i) d += q[hq * kRefHead + i] * kc[l][t][ko + i];
        p[t] = d / std::sqrt(double(kRefHead));
        mx = std::max(mx, p[t]);
      }
      // With the maximum subtracted the largest term is 1, so large scores cannot overflow; the
      // loop also sums the terms for the division below.
      for (double& e : p) sum += (e = std::exp(e - mx));
      for (std::size_t t = 0; t <= pos; ++t)
        for (std::size_t i = 0; i < kRefHead; ++i) att[hq * kRefHead + i] += p[t] / sum * vc[l][t][ko + i];
    }
    const auto o = refMatvec(L.o, att, s.dim);
    for (std::size_t i = 0; i < s.dim; ++i) h[i] += o[i];
    // The feed-forward part normalizes h after the attention output was added, so the two steps
    // cannot be swapped.
    const auto xf = refRms(h, L.ffn_norm);
    auto g = refMatvec(L.gate, xf, s.ffn);
    const auto u = refMatvec(L.up, xf, s.ffn);
    for (std::size_t i = 0; i < s.ffn; ++i) g[i] = refSilu(g[i]) * u[i];
    const auto dn = refMatvec(L.down, g, s.dim);
    for (std::size_t i = 0; i < s.dim; ++i) h[i] += dn[i];
  }
  return refRms(h, final_norm);
}

// The activation follows only the first layer, after its bias; the second layer's output stays
// linear.
std::vector<double> textProj(const std::vector<double>& fc1, const std::vector<double>& b1,
                             const std::vector<double>& fc2, const std::vector<double>& b2,
                             const std::vector<double>& e) {
  auto y = refMatvec(fc1, e, e.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = refSilu(y[i] + b1[i]);
  auto out = refMatvec(fc2, y, e.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] += b2[i];
  return out;
}

}  // namespace testsupport::tts_ref
