// The page canvas: sizing, the triangle-filter resample and the normalised fill.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/pmr_buffer.h"
#include "engine/nemotron/parse_page.h"

namespace engine::nemotron_parse {

void Coeffs::deinit() {
  std::pmr::vector<std::int32_t>(xmin.get_allocator()).swap(xmin);
  std::pmr::vector<std::int32_t>(cnt.get_allocator()).swap(cnt);
  std::pmr::vector<float>(w.get_allocator()).swap(w);
  ksize = 0;
}

double triFilter(double t) {
  const double a = std::fabs(t);
  return a < 1.0 ? 1.0 - a : 0.0;
}

Result<Coeffs> computeCoeffs(std::pmr::memory_resource& gpa, std::size_t in_sz, std::size_t out_sz) {
  Coeffs c{std::pmr::vector<std::int32_t>(&gpa), std::pmr::vector<std::int32_t>(&gpa), std::pmr::vector<float>(&gpa),
           0};
  if (out_sz == 0) return c;
  if (in_sz > std::size_t(std::numeric_limits<std::int32_t>::max())) return fail(Err::OutOfMemory);
  const double scale = double(in_sz) / double(out_sz);
  const double filterscale = std::max(scale, 1.0);
  const double support = filterscale * 1.0;
  const std::size_t ksize = std::size_t(std::ceil(support)) * 2 + 1;  // support <= 2^31
  std::size_t wn = 0;
  if (__builtin_mul_overflow(ksize, out_sz, &wn)) return fail(Err::OutOfMemory);
  auto xmin = pmrBuffer<std::int32_t>(gpa, out_sz);
  if (!xmin) return fail(xmin.error());
  auto cnt = pmrBuffer<std::int32_t>(gpa, out_sz);
  if (!cnt) return fail(cnt.error());
  auto w = pmrBuffer<float>(gpa, wn);
  if (!w) return fail(w.error());
  const double ss = 1.0 / filterscale;
  const long long in_ll = static_cast<long long>(in_sz);
  for (std::size_t i = 0; i < out_sz; ++i) {
    const double center = (double(i) + 0.5) * scale;
    long long lo = static_cast<long long>(center - support + 0.5);
    if (lo < 0) lo = 0;
    long long hi = static_cast<long long>(center + support + 0.5);
    if (hi > in_ll) hi = in_ll;
    float* row = w->data() + i * ksize;
    double total = 0.0;
    for (long long s = lo; s < hi; ++s) {
      const double weight = triFilter((double(s) - center + 0.5) * ss);
      row[s - lo] = float(weight);
      total += weight;
    }
    if (total != 0.0) {
      const double inv = 1.0 / total;
      for (long long k = 0; k < hi - lo; ++k) row[k] = float(double(row[k]) * inv);
    }
    (*xmin)[i] = std::int32_t(lo);
    (*cnt)[i] = std::int32_t(std::max(hi - lo, 0LL));
  }
  c.xmin = std::move(*xmin);
  c.cnt = std::move(*cnt);
  c.w = std::move(*w);
  c.ksize = ksize;
  return c;
}

std::uint8_t resampleByte(float acc) {
  // Non-negative after the clamp, so the fraction decides the rounding.
  const float v = std::min(std::max(acc, 0.0f), 255.0f);
  const int t = int(v);
  return std::uint8_t(t + (v - float(t) >= 0.5f ? 1 : 0));
}

namespace {

// A source row as bytes R, G, B per pixel, or as pixel words 0x00RRGGBB: the same bytes.
struct PagePackedRow {
  const std::uint8_t* p;
  std::uint32_t at(std::size_t x, int c) const { return p[3 * x + std::size_t(c)]; }
};
struct PageWordRow {
  const std::uint32_t* p;
  std::uint32_t at(std::size_t x, int c) const { return (p[x] >> (16 - 8 * c)) & 0xFFu; }
};

// One source row through the horizontal taps into tw x 3 floats.
template <class Row>
void pageRowH(Row src, const Coeffs& cx, std::size_t tw, float* out) {
  const std::size_t ks = cx.ksize;
  for (std::size_t x = 0; x < tw; ++x) {
    const std::int32_t n = cx.cnt[x];
    const std::size_t x0 = std::size_t(cx.xmin[x]);
    const float* wk = cx.w.data() + x * ks;
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    for (std::int32_t k = 0; k < n; ++k) {
      const float wt = wk[k];
      a0 += float(src.at(x0 + std::size_t(k), 0)) * wt;
      a1 += float(src.at(x0 + std::size_t(k), 1)) * wt;
      a2 += float(src.at(x0 + std::size_t(k), 2)) * wt;
    }
    out[3 * x] = a0;
    out[3 * x + 1] = a1;
    out[3 * x + 2] = a2;
  }
}

// Both passes from sw x sh source rows (rowOf(y)) into tw x th x 3 bytes at out.
// The horizontal pass keeps only the source rows the vertical taps still need: output
// rows read non-decreasing windows of at most ksize source rows, so a ring of ksize rows
// holds every row from its first use to its last (each row is computed once, with the
// same arithmetic as a whole intermediate picture).
template <class RowOf>
Status pageResample(std::pmr::memory_resource& gpa, RowOf rowOf, std::size_t sw, std::size_t sh, std::size_t tw,
                    std::size_t th, std::uint8_t* out) {
  auto cx = computeCoeffs(gpa, sw, tw);
  if (!cx) return fail(cx.error());
  auto cy = computeCoeffs(gpa, sh, th);
  if (!cy) return fail(cy.error());
  const std::size_t row = tw * 3, ring_rows = std::max<std::size_t>(cy->ksize, 1);
  std::size_t ring_n = 0;
  if (__builtin_mul_overflow(ring_rows, row, &ring_n)) return fail(Err::OutOfMemory);
  auto ring = PmrArray<float>::make(gpa, ring_n);
  if (!ring) return fail(ring.error());
  std::size_t next = 0;  // the first source row not yet computed
  constexpr std::size_t kBlock = 512;
  float acc[kBlock];
  for (std::size_t y = 0; y < th; ++y) {
    std::uint8_t* o = out + y * row;
    const std::size_t n = std::size_t(cy->cnt[y]), first = std::size_t(cy->xmin[y]);
    if (n == 0) {
      std::memset(o, 0, row);
      continue;
    }
    for (next = std::max(next, first); next < first + n; ++next)
      pageRowH(rowOf(next), *cx, tw, ring->data() + (next % ring_rows) * row);
    const float* wk = cy->w.data() + y * cy->ksize;
    for (std::size_t j0 = 0; j0 < row; j0 += kBlock) {
      const std::size_t m = std::min(kBlock, row - j0);
      for (std::size_t j = 0; j < m; ++j) acc[j] = 0.0f;
      for (std::size_t k = 0; k < n; ++k) {
        const float wt = wk[k];
        const float* src = ring->data() + ((first + k) % ring_rows) * row + j0;
        for (std::size_t j = 0; j < m; ++j) acc[j] += wt * src[j];
      }
      for (std::size_t j = 0; j < m; ++j) o[j0 + j] = resampleByte(acc[j]);
    }
  }
  cx->deinit();
  cy->deinit();
  return {};
}

}  // namespace

namespace {

// n copies of v: a short run written one by one, then copied onto itself in doubling
// blocks (the margin is most of a small page's canvas).
void pageFill(float* p, std::size_t n, float v) {
  std::size_t done = std::min<std::size_t>(n, 64);
  for (std::size_t i = 0; i < done; ++i) p[i] = v;
  while (done < n) {
    const std::size_t c = std::min(done, n - done);
    std::memcpy(p + done, p, c * sizeof(float));
    done += c;
  }
}

}  // namespace

Result<PmrArray<std::uint8_t>> resizePIL(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> packed,
                                         std::size_t sw, std::size_t sh, std::size_t tw, std::size_t th) {
  std::size_t src_n = 0, out_n = 0;
  if (__builtin_mul_overflow(sw, sh, &src_n) || __builtin_mul_overflow(src_n, std::size_t{3}, &src_n))
    return fail(Err::OutOfMemory);
  if (packed.size() < src_n) return fail(Err::BadDimensions);
  if (__builtin_mul_overflow(tw, th, &out_n) || __builtin_mul_overflow(out_n, std::size_t{3}, &out_n))
    return fail(Err::OutOfMemory);
  auto out = PmrArray<std::uint8_t>::make(gpa, out_n);
  if (!out) return fail(out.error());
  auto rowOf = [&](std::size_t y) { return PagePackedRow{packed.data() + y * sw * 3}; };
  if (auto st = pageResample(gpa, rowOf, sw, sh, tw, th, out->data()); !st) return fail(st.error());
  return out;
}

PageSize pageSize(std::size_t w, std::size_t h) {
  const float aspect = float(w) / float(h);
  std::size_t nw = w, nh = h;
  if (h > kCanvasH) {
    nh = kCanvasH;
    nw = std::size_t(aspect * float(kCanvasH));
  }
  if (nw > kCanvasW) {
    nw = kCanvasW;
    nh = std::size_t(float(kCanvasW) / aspect);
  }
  return {nw, nh};
}

Status preprocess(std::pmr::memory_resource& gpa, std::span<const std::uint32_t> pixels, std::size_t w, std::size_t h,
                  std::span<float> canvas) {
  std::size_t npx = 0;
  if (w == 0 || h == 0 || canvas.size() != kCanvasValues) return fail(Err::BadDimensions);
  if (__builtin_mul_overflow(w, h, &npx)) return fail(Err::OutOfMemory);
  if (pixels.size() < npx) return fail(Err::BadDimensions);

  // The pixel words are read in place: channel c of a pixel is its byte 2 - c, exactly
  // the packed R, G, B bytes the rules describe, without a packed copy.
  const PageSize ps = pageSize(w, h);
  const bool resampled = ps.w != w || ps.h != h;
  PmrArray<std::uint8_t> page;
  if (resampled) {
    auto bytes = PmrArray<std::uint8_t>::make(gpa, ps.w * ps.h * 3);
    if (!bytes) return fail(bytes.error());
    auto rowOf = [&](std::size_t y) { return PageWordRow{pixels.data() + y * w}; };
    if (auto st = pageResample(gpa, rowOf, w, h, ps.w, ps.h, bytes->data()); !st) return fail(st.error());
    page = std::move(*bytes);
  }
  const std::size_t off_y = (kCanvasH - ps.h) / 2, off_x = (kCanvasW - ps.w) / 2;
  for (std::size_t c = 0; c < 3; ++c) {
    // Every byte's value, computed exactly as the per-pixel formula would.
    float lut[256];
    for (int v = 0; v < 256; ++v) lut[v] = (float(v) / 255.0f + (-kMean[c])) / kStd[c];
    const float margin = kMargin[c];
    float* plane = canvas.data() + c * kCanvasH * kCanvasW;
    pageFill(plane, off_y * kCanvasW, margin);
    for (std::size_t y = 0; y < ps.h; ++y) {
      float* row = plane + (off_y + y) * kCanvasW;
      pageFill(row, off_x, margin);
      if (resampled) {
        const std::uint8_t* src = page.data() + y * ps.w * 3 + c;
        for (std::size_t x = 0; x < ps.w; ++x) row[off_x + x] = lut[src[3 * x]];
      } else {
        const std::uint32_t* src = pixels.data() + y * w;
        const int shift = 16 - 8 * int(c);
        for (std::size_t x = 0; x < ps.w; ++x) row[off_x + x] = lut[(src[x] >> shift) & 0xFFu];
      }
      pageFill(row + off_x + ps.w, kCanvasW - off_x - ps.w, margin);
    }
    pageFill(plane + (off_y + ps.h) * kCanvasW, (kCanvasH - off_y - ps.h) * kCanvasW, margin);
  }
  return {};
}

}  // namespace engine::nemotron_parse
