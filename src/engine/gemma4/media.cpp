// Loading of the unified media projector and its image and audio soft tokens.
#include "engine/gemma4/media.h"

#include <algorithm>
#include <new>
#include <string>

#include "engine/counts.h"
#include "engine/dense.h"
#include "engine/gemma4/gemma4_pack.h"
#include "engine/pmr_buffer.h"
#include "engine/quant.h"

namespace engine::gemma4_media {

namespace pk = gemma4_pack;
using gguf::TensorEntry;

namespace {

// Loads a projector from a mapped model file and turns pixel canvases or sample runs into rows of
// dim floats. Loading checks the projector kind, then tensor sizes, and only then decodes the
// small tensors and, where allowed, packs three matrices for batched multiplication. The token
// calls use those packs when present and enabled; otherwise they multiply row by row, decoding
// projection rows from the mapping as they go. Both image paths finish a patch embedding in
// posNormTail before the last projection.
const char* const kDecoded[] = {"v.patch_embd.weight",   "v.patch_embd.bias",     "v.patch_norm.1.weight",
                                "v.patch_norm.1.bias",   "v.patch_norm.2.weight", "v.patch_norm.2.bias",
                                "v.patch_norm.3.weight", "v.patch_norm.3.bias",   "v.position_embd.weight"};

// The element counts the decoded tensors must have, in the order of kDecoded (the
// position table: any non-zero multiple of 2 * dim checked by the caller).
Status checkShapes(const gguf::Gguf& g, std::uint64_t dim) {
  auto patch = counts::product({dim, kPatchLen});
  if (!patch) return fail(patch.error());
  // The first entry is the patch matrix of dim rows by 6912 values; the rest follow its bias and
  // the three weight and bias pairs. With dim 256 the matrix must hold 256 * 6912 = 1769472
  // values.
  const std::uint64_t want[] = {*patch, dim, kPatchLen, kPatchLen, dim, dim, dim, dim};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const TensorEntry* t = g.tensor(kDecoded[i]);
    if (!t) return fail(Err::MissingTensor);
    if (t->element_count() != want[i]) return fail(Err::BadDimensions);
  }
  const TensorEntry* p = g.tensor(kDecoded[8]);
  if (!p) return fail(Err::MissingTensor);
  // Dividing in two steps avoids forming 2 * dim. The quotient is the number of positions per
  // axis, so zero means the table can't cover a single cell.
  if (p->element_count() / dim / 2 == 0) return fail(Err::BadDimensions);
  return {};
}

// A projection of rows of `row` values: present, of a type the decoder reads, with rows
// of that length.
Result<const TensorEntry*> projection(const gguf::Gguf& g, const char* name, std::uint64_t row) {
  const TensorEntry* t = g.tensor(name);
  if (!t) return fail(Err::MissingTensor);
  if (!quant::supported(t->ty)) return fail(Err::UnsupportedTensorType);
  if (t->dims.empty() || t->dims[0] != row) return fail(Err::BadDimensions);
  return t;
}

// Builds all three packs in locals and moves them into m at the end, so a failure halfway leaves m
// without packs. It needs fill to have set the decoded tensors, the projection types and bases,
// and aud_in.
Status buildPacks(Media12B& m) {
  const gguf::ModelFile& f = *m.file;
  auto pp = pk::packRowsPadded(m.patch_w, m.dim, m.patch_w.size() / m.dim);
  if (!pp) return fail(pp.error());
  auto vp = pk::packTensor(f.mapping(), m.vis_proj, m.vis_proj_base, m.dim, m.dim);
  if (!vp) return fail(vp.error());
  std::vector<float> tmp;
  try {
    // The audio projection is decoded in full first, as packRowsPadded takes floats; the vision
    // projection goes to packTensor straight from the mapping.
    tmp.resize(m.dim * m.aud_in);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  // Rows in the file are stride bytes apart, which depends on the tensor type, while rows in tmp
  // are aud_in floats apart.
  const std::size_t stride = quant::rowBytes(m.aud_proj, m.aud_in);
  for (std::size_t r = 0; r < m.dim; ++r)
    quant::dequantRow(f.mapping().data(), m.aud_proj, m.aud_proj_base + r * stride, m.aud_in,
                      tmp.data() + r * m.aud_in);
  auto ap = pk::packRowsPadded(tmp, m.dim, m.aud_in);
  tmp = {};
  if (!ap) return fail(ap.error());
  m.patch_pack = std::move(*pp);
  m.vis_pack = std::move(*vp);
  m.aud_pack = std::move(*ap);
  return {};
}

// Order matters here: dim comes first because the shape checks divide by it, and the checks come
// before decoding because the token loops index the vectors by dim and 6912 without bounds checks.
Status fill(Media12B& m) {
  const gguf::Gguf& g = m.file->gguf();
  const gguf::MetadataValue* dv = g.metadata("clip.vision.projection_dim");
  const auto d = dv ? dv->as_i64() : std::nullopt;
  if (!d) return fail(Err::MissingMetadata);
  if (*d <= 0) return fail(Err::BadDimensions);
  m.dim = std::size_t(*d);
  if (auto st = checkShapes(g, m.dim); !st) return st;
  auto vis = projection(g, "mm.input_projection.weight", m.dim);
  if (!vis) return fail(vis.error());
  // The vision projection must be square, dim rows of dim values. Comparing the quotient avoids a
  // product that could overflow, and the remainder test rejects a trailing partial row.
  if ((*vis)->element_count() / m.dim != m.dim || (*vis)->element_count() % m.dim != 0) return fail(Err::BadDimensions);
  auto aud = projection(g, "mm.a.input_projection.weight", kFrame);
  if (!aud) return fail(aud.error());
  if ((*aud)->element_count() % m.dim != 0 || (*aud)->element_count() / m.dim != kFrame) return fail(Err::BadDimensions);

  // Destinations are paired with kDecoded by index, so both lists must keep the same order. ln1_b
  // and ln1_w have equal lengths, so swapping them would pass the size checks unnoticed.
  std::vector<float>* dst[] = {&m.patch_w, &m.patch_b, &m.ln1_w, &m.ln1_b, &m.ln2_w,
                               &m.ln2_b,   &m.ln3_w,   &m.ln3_b, &m.pos};
  for (std::size_t i = 0; i < std::size(dst); ++i) {
    auto t = dense::DenseModel::dequantTensor(*m.file, kDecoded[i]);
    if (!t) return fail(t.error());
    *dst[i] = std::move(*t);
  }
  // Half of the table serves columns and half serves rows: 2048 values at dim 256 give 2048 / 512
  // = 4 positions per axis.
  m.pos_size = m.pos.size() / (2 * m.dim);
  m.vis_proj = (*vis)->ty;
  m.vis_proj_base = m.file->tensor_base(**vis);
  m.aud_proj = (*aud)->ty;
  m.aud_proj_base = m.file->tensor_base(**aud);
  m.aud_in = std::size_t((*aud)->element_count() / m.dim);
  // Without packs the projector still works, since the token calls test for them and fall back to
  // the row by row path.
  if (pk::mediaPacksEnabled() && m.dim % 256 == 0) return buildPacks(m);
  return {};
}

}  // namespace

Result<std::unique_ptr<Media12B>> Media12B::load(std::string_view path) {
  auto f = gguf::ModelFile::open(path);
  if (!f) return fail(f.error());
  const gguf::MetadataValue* kind = (*f)->gguf().metadata("clip.vision.projector_type");
  const auto s = kind ? kind->as_str() : std::nullopt;
  // A missing or non-string kind counts as another kind too, so callers must test a successful
  // result for null before using it.
  if (!s || *s != "gemma4uv") return std::unique_ptr<Media12B>{};
  std::unique_ptr<Media12B> m(new (std::nothrow) Media12B);
  if (!m) return fail(Err::OutOfMemory);
  m->file = std::move(*f);
  Status st;
  // Vector allocations inside fill may throw; catching here keeps load reporting through its
  // Result.
  try {
    st = fill(*m);
  } catch (const std::bad_alloc&) {
    st = fail(Err::OutOfMemory);
  }
  if (!st) {
    m->deinit();
    return fail(st.error());
  }
  return m;
}

void Media12B::posNormTail(float* x, std::size_t px, std::size_t py) const {
  const std::span<float> v(x, dim);
  layerNorm(v, ln2_w, ln2_b);
  // The table holds pos_size column rows followed by pos_size row rows. With pos_size 4, the cell
  // at px 1, py 2 adds table rows 1 and 4 + 2 = 6.
  const float* pc = pos.data() + px * dim;
  const float* pr = pos.data() + (pos_size + py) * dim;
  for (std::size_t i = 0; i < dim; ++i) x[i] = (pc[i] + pr[i]) + x[i];
  layerNorm(v, ln3_w, ln3_b);
  rmsNorm(v);
}

// Cells are independent of each other. The packed path stores every normalised patch and
// multiplies them as one batch; the other path finishes one token before starting the next and
// reuses single-row buffers.
Result<std::pmr::vector<float>> Media12B::imageTokens(std::pmr::memory_resource& gpa, std::span<const float> rgb,
                                                      std::size_t w, std::size_t h) const {
  if (w % kCell != 0 || h % kCell != 0) return fail(Err::BadDimensions);
  const std::size_t gw = w / kCell, gh = h / kCell;
  // A grid exactly pos_size wide or high is accepted, because its largest index is pos_size - 1.
  if (gw > pos_size || gh > pos_size) return fail(Err::BadDimensions);
  std::size_t vals = 0;
  if (__builtin_mul_overflow(w, h, &vals) || __builtin_mul_overflow(vals, std::size_t{3}, &vals) || rgb.size() != vals)
    return fail(Err::BadDimensions);
  const std::size_t n = gw * gh;
  auto out = pmrBuffer<float>(gpa, n * dim);
  if (!out || n == 0) return out;
  // Both packs are required, and the switch is read again on each call, so a projector loaded with
  // packs can still take the row by row path.
  const bool packed = patch_pack && vis_pack && pk::mediaPacksEnabled();
  // Normalised patch vectors: all of them for the packed path, one at a time otherwise.
  auto X = pmrBuffer<float>(gpa, (packed ? n : 1) * kPatchLen);
  if (!X) return fail(X.error());
  auto E = pmrBuffer<float>(gpa, (packed ? n : 1) * dim);
  if (!E) return fail(E.error());
  // Built on the caller's allocator so that the move below can take over the buffer instead of
  // copying it.
  std::pmr::vector<float> row(&gpa);
  if (!packed) {
    auto r = pmrBuffer<float>(gpa, dim);
    if (!r) return fail(r.error());
    row = std::move(*r);
  }
  const std::size_t stride = quant::rowBytes(vis_proj, dim);
  const std::uint8_t* map = file->mapping().data();
  for (std::size_t i = 0; i < n; ++i) {
    // Raster order: a 96 x 144 canvas has gw 2 and gh 3, so i = 3 is column 1, row 1.
    const std::size_t px = i % gw, py = i / gw;
    float* v = X->data() + (packed ? i : 0) * kPatchLen;
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < kCell; ++y) {
        // Turns interleaved pixels into three planes of 48 x 48. For the cell at column 1, row 0
        // of a 96-wide canvas, line y = 2 of channel 1 is read from (2 * 96 + 48) * 3 + 1 = 721 in
        // steps of 3 and written from 2304 + 96 = 2400.
        const float* src = rgb.data() + ((py * kCell + y) * w + px * kCell) * 3 + c;
        float* dst = v + c * kCell * kCell + y * kCell;
        for (std::size_t x = 0; x < kCell; ++x) dst[x] = src[x * 3];
      }
    layerNorm({v, kPatchLen}, ln1_w, ln1_b);
    if (packed) continue;
    float* e = E->data();
    for (std::size_t o = 0; o < dim; ++o) e[o] = patch_b[o] + quant::dot(patch_w.data() + o * kPatchLen, v, kPatchLen);
    posNormTail(e, px, py);
    float* tok = out->data() + i * dim;
    for (std::size_t r = 0; r < dim; ++r) {
      // Each projection row is decoded again for every cell, which costs time but needs memory for
      // just one row.
      quant::dequantRow(map, vis_proj, vis_proj_base + r * stride, dim, row.data());
      tok[r] = quant::dot(e, row.data(), dim);
    }
  }
  if (!packed) return out;
  if (auto st = pk::gemmClamped(*patch_pack, X->data(), n, kPatchLen, {}, nullptr, E->data()); !st)
    return fail(st.error());
  for (std::size_t i = 0; i < n; ++i) {
    float* e = E->data() + i * dim;
    // The pack holds the weights alone, so the bias is added here, before the norms, as in the
    // other path.
    for (std::size_t o = 0; o < dim; ++o) e[o] += patch_b[o];
    posNormTail(e, i % gw, i / gw);
  }
  if (auto st = pk::gemmClamped(*vis_pack, E->data(), n, dim, {}, nullptr, out->data()); !st) return fail(st.error());
  return out;
}

Result<std::pmr::vector<float>> Media12B::audioTokens(std::pmr::memory_resource& gpa,
                                                      std::span<const float> samples) const {
  // Rounds up, so 1000 samples give 2 frames, and no samples give no tokens.
  const std::size_t L = samples.size(), n = (L + kFrame - 1) / kFrame;
  auto out = pmrBuffer<float>(gpa, n * dim);
  if (!out || n == 0) return out;
  auto F = pmrBuffer<float>(gpa, n * kFrame);
  if (!F) return fail(F.error());
  std::copy(samples.begin(), samples.end(), F->begin());
  // Frames are normalised separately, on a copy because the norm works in place. A short last
  // frame is normalised over all 640 values, including those after its samples.
  for (std::size_t t = 0; t < n; ++t) rmsNorm({F->data() + t * kFrame, kFrame});
  if (aud_pack && pk::mediaPacksEnabled()) {
    if (auto st = pk::gemmClamped(*aud_pack, F->data(), n, kFrame, {}, nullptr, out->data()); !st)
      return fail(st.error());
    return out;
  }
  auto row = pmrBuffer<float>(gpa, kFrame);
  if (!row) return fail(row.error());
  // Using kFrame as the row length is valid because fill accepts no other aud_in.
  const std::size_t stride = quant::rowBytes(aud_proj, kFrame);
  const std::uint8_t* map = file->mapping().data();
  for (std::size_t t = 0; t < n; ++t) {
    const float* fr = F->data() + t * kFrame;
    float* tok = out->data() + t * dim;
    for (std::size_t r = 0; r < dim; ++r) {
      quant::dequantRow(map, aud_proj, aud_proj_base + r * stride, kFrame, row->data());
      tok[r] = quant::dot(fr, row->data(), kFrame);
    }
  }
  return out;
}

std::size_t Media12B::mediaPackedBytes() const {
  std::size_t b = 0;
  for (const auto* p : {&patch_pack, &vis_pack, &aud_pack})
    if (*p) b += pk::pwBytes(**p);
  return b;
}

// No token call may follow, as both image paths read through file, and dim and pos_size keep their
// old values.
void Media12B::deinit() {
  for (auto* v : {&patch_w, &patch_b, &ln1_w, &ln1_b, &ln2_w, &ln2_b, &ln3_w, &ln3_b, &pos}) *v = {};
  patch_pack.reset();
  vis_pack.reset();
  aud_pack.reset();
  file.reset();
}

}  // namespace engine::gemma4_media
