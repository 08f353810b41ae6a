// Seams between the translation units of the native library. Each per-ISA unit
// (native/avx2, native/avx512, native/amx) is compiled with its own instruction-set
// flags, so this header declares functions only: no inline code, no templates, no
// objects with constructors, nothing that the linker could merge across units built
// with different flags. The dispatchers in native/*.cpp are compiled for plain x86-64
// and call into a per-ISA unit only after the tier allows it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- CPU identification -----------------------------------------------------------
// The registers the tier and AMX decisions look at. xcr0 is 0 when OSXSAVE is clear
// (XGETBV is not executed then).
struct OrvCpuRegs {
  uint32_t max_leaf;  // CPUID leaf 0 EAX
  uint32_t l1_ecx;    // leaf 1 ECX
  uint32_t l7_ebx;    // leaf 7 sub-leaf 0 EBX
  uint32_t l7_ecx;    // leaf 7 sub-leaf 0 ECX
  uint32_t l7_edx;    // leaf 7 sub-leaf 0 EDX
  uint64_t xcr0;      // XGETBV(0)
};

// Reads the registers of this CPU (or the canned ones installed for a test).
void orv_cpu_regs(OrvCpuRegs* out);
// Reads the registers of this CPU, ignoring any canned set.
void orv_cpu_regs_hw(OrvCpuRegs* out);
// Tier 0, 1 or 2 that the registers allow.
int orv_tier_from_regs(const OrvCpuRegs* r);
// The tier after ORV_NATIVE_TIER (value may be null: not set).
int orv_tier_lowered(int detected, const char* env_value);

// ---- AMX tile operations --------------------------------------------------------------
// The GEMM's AMX kernel touches tiles only through this table: tile 0 is the 16x16 i32
// accumulator, tile 1 a 16x64 block of activation codes, tile 2 one 1024-byte weight
// tile. The hardware table uses the AMX instructions; tests install a software one.
struct OrvTileOps {
  int (*permit)(void);                               // tile-data permission; 0 = granted
  void (*config)(const void* cfg64);                 // load the 64-byte tile configuration
  void (*release)(void);                             // release the tile state
  void (*zero_c)(void);                              // tile 0 = 0
  void (*load_a)(const void* base, size_t stride);   // tile 1 from 16 rows of 64 bytes
  void (*load_b)(const void* base, size_t stride);   // tile 2 from 16 rows of 64 bytes
  void (*dp)(void);                                  // tile 0 += tile 1 x tile 2 (signed int8)
  void (*store_c)(void* base, size_t stride);        // tile 0 to 16 rows of 16 i32
};
// The Linux tile-data permission request (arch_prctl ARCH_REQ_XCOMP_PERM, XTILEDATA).
int orv_amx_request_permission(void);
// The hardware table (native/amx).
const OrvTileOps* orv_amx_hw_tile_ops(void);
// The table in use.
const OrvTileOps* orv_tile_ops(void);

// ---- Kernels living in the per-ISA units ------------------------------------------------
// AVX-512 copy of the AMX weight tiles [t0, t1) of i8mm_amx_pack_b (same bytes), on the
// calling thread.
void orv_avx512_tile_pack(const int8_t* W, int8_t* Bp, int32_t K, long t0, long t1);
// AVX-512 VNNI rows [m0, M) of the GEMM; wsum may be null. Opens one OpenMP team. With
// src set, rhs is unused and the weight codes come from src a tile of rows at a time,
// each tile made once for all activation rows.
struct OrvRowSrc;
void orv_vnni_gemm_rows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                        const int32_t* wsum, const OrvRowSrc* src, float* out, int m0, int M, int N, int K);
// AVX-512 VNNI out[m*N + n] for rows m in [m0, M) and weight rows n in [nA, nB), on the
// calling thread only (a row-range GEMV is m0 = 0, M = 1); wsum may be null (the block
// sums are then formed in the same pass). Requires K >= 256.
void orv_vnni_rows_range(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                         const int32_t* wsum, float* out, int m0, int M, int nA, int nB, int N, int K);
// AMX rows [0, Mfull) (Mfull a multiple of 16) from the tile copy bp of the weights.
void orv_gemm_amx_full(const int8_t* lhs, const float* lhs_scale, const int8_t* bp, const float* rhs_scale,
                       float* out, int Mfull, int N, int K);
// True when the hardware tile unit is in use (no software table installed by a test):
// orv_gemm_amx_full_rowmajor is available.
int orv_gemm_amx_rowmajor_ok(void);
// AMX rows [0, Mfull) straight from the row-major weight codes rhs; ap holds the
// activation rows [0, Mfull) in the weight tile layout (i8mm_amx_pack_b of lhs with
// N = Mfull). The same bits as orv_gemm_amx_full on the tile copy of rhs.
void orv_gemm_amx_full_rowmajor(const int8_t* ap, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                                float* out, int Mfull, int N, int K);
// AVX2 out[m * ldo + j] for activation rows m in [m0, M) and the n weight rows of rhs
// (scales rhs_scale, K / 256 per row), on the calling thread: the bits avx2_gemm_rows
// gives those outputs.
void orv_avx2_gemm_tile(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                        float* out, long ldo, int m0, int M, int n, int K);
// The tier-1 and tier-2 forms of orv_first_max_f32.
size_t orv_avx2_first_max_f32(const float* x, size_t n);
size_t orv_avx512_first_max_f32(const float* x, size_t n);
// AVX2 attention rows (the exported orv_attn_* dispatch to these on tier 1 and up).
float orv_avx2_attn_dot_f16(const float* q, const uint16_t* k, int n);
void orv_avx2_attn_axpy_f16(float* out, const uint16_t* v, float w, int n);
float orv_avx2_attn_dot_q8(const float* q, const uint8_t* kq, const uint16_t* ksc, const uint16_t* kmn, int blk0,
                           int n);
void orv_avx2_attn_axpy_q8(float* out, const uint8_t* vq, const uint16_t* vsc, const uint16_t* vmn, int blk0,
                           float w, int n);

// The AVX-512 copy of the gated delta rule of one value head (native/avx512/ssm_delta.cpp);
// gb holds every token's decay and update weight (2 * T floats, deltaGates' values).
void orv_avx512_ssm_delta_head(int h, const float* conv, const float* alpha, const float* beta, const float* ssmA,
                               const float* ssmDt, float* ssmState, float* pre, int T, int kh, int vh, int hd,
                               int gdnConsec, float invSqrtDk, const float* gb, float* u);

// The AVX-512 copy of the scan's convolution sums (see convSums in native/ssm_loops.inc).
void orv_avx512_ssm_conv_sums(float* ring, const float* convW, const float* qkv, float* out, int convDim, int K,
                              int count0, int T, int c0, int c1, float* wT, const float* wTaps);

// The AVX-512 copies of orv_ssm_qk_norm and orv_ssm_gated_norm (native/avx512/ssm_delta.cpp):
// the squares and the scaling sixteen values at a time, each sum still added value by
// value in index order; the gated norm's SiLU with the library exp's copy (callers
// check orv_libm_exp_copied first).
void orv_avx512_ssm_qk_norm(float* row, int kh, int hd, float eps, int i0, int i1);
void orv_avx512_ssm_gated_norm(const float* pre, const float* z, float* normed, const float* ssmNorm, int hd,
                               float eps, int h0, int h1);

// ---- Pieces of the delta-net scan (native/ssm.cpp) ----------------------------------------
// ssm_scan_f32 is these steps in order; a caller with threads of its own runs them on
// ranges (the single-token step of the hybrid runner).
// Channels [c0, c1) of one token: the ring's column moves up one row and takes qkv[c],
// then out[c] = SiLU of the convolution over the `count` newest rows (0 when count < 1).
// convWTaps: the same weights tap by tap (convK x convDim, orv_ssm_conv_taps), or null;
// with it a call spends nothing on arranging them.
void orv_ssm_conv_channels(float* convRing, const float* convW, const float* convWTaps, const float* qkv, float* out,
                           int convDim, int convK, int count, int c0, int c1);
// convW (convDim x convK, each channel's taps together) tap by tap into taps (convK x
// convDim).
void orv_ssm_conv_taps(const float* convW, int convDim, int convK, float* taps);
// L2 normalisation of the queries and keys of key heads [i0, i1) of one convolved row.
void orv_ssm_qk_norm(float* row, int kh, int hd, float eps, int i0, int i1);
// The gated delta rule of value head h over T tokens (conv: T rows, pre: T rows of
// vh * hd outputs); u is 2 * hd floats of scratch. AVX-512 on tier 2, same bits below.
void orv_ssm_delta_head(int h, const float* conv, const float* alpha, const float* beta, const float* ssmA,
                        const float* ssmDt, float* ssmState, float* pre, int T, int kh, int vh, int hd, int gdnConsec,
                        float* u);
// Gated RMS norm of value heads [h0, h1) of one token.
void orv_ssm_gated_norm(const float* pre, const float* z, float* normed, const float* ssmNorm, int hd, float eps, int h0,
                        int h1);

// ---- Attention over fp16 KV rows (native/attn.cpp and the per-ISA units) ------------------
// Row t of keys or values starts at k + t * stride (or v + ...), hd halves long; nq
// queries (1 .. 8) share the rows. The results equal the portable in-order loops bit
// for bit (F16C widening is exact): scores[i][t] = (sum over j in order of
// f32(k_t[j]) * q[i][j], each product rounded, from 0) * scale; out[i][j] = sum over t
// in order of w[i][t] * f32(v_t[j]) (rounded product, then added), from 0.
constexpr int kAttnMaxQueries = 8;
void orv_attn_scores_f16(const float* const* q, int nq, const uint16_t* k, size_t stride, int len, int hd, float scale,
                         float* const* scores);
void orv_attn_values_f16(float* const* out, int nq, const uint16_t* v, size_t stride, int len, int hd,
                         const float* const* w);
// The same for queries of different lengths (several prompt rows with the query heads
// of one KV head): query i covers positions 0 .. lens[i] - 1, and nq is 1 ..
// kAttnMaxRowQueries. Every key and value row read serves every query that reaches it;
// each query's results are those of the one-length form at lens[i], bit for bit (a
// position beyond a query's length never enters its sums). Rows up to the longest
// length must be readable.
constexpr int kAttnMaxRowQueries = 128;
void orv_attn_scores_f16_rows(const float* const* q, int nq, const uint16_t* k, size_t stride, const int* lens,
                              int hd, float scale, float* const* scores);
void orv_attn_values_f16_rows(float* const* out, int nq, const uint16_t* v, size_t stride, const int* lens, int hd,
                              const float* const* w);
void orv_avx512_attn_scores_f16_rows(const float* const* q, int nq, const uint16_t* k, size_t stride,
                                     const int* lens, int hd, float scale, float* const* scores);
void orv_avx512_attn_values_f16_rows(float* const* out, int nq, const uint16_t* v, size_t stride, const int* lens,
                                     int hd, const float* const* w);
void orv_avx2_attn_scores_f16_rows(const float* const* q, int nq, const uint16_t* k, size_t stride, const int* lens,
                                   int hd, float scale, float* const* scores);
void orv_avx2_attn_values_f16_rows(float* const* out, int nq, const uint16_t* v, size_t stride, const int* lens,
                                   int hd, const float* const* w);

// Softmax weights of nq score rows in place, row i over lens[i] positions: the largest
// score m (a NaN score never taken), s = float(e) with e = exp(double(s - m)) by
// engine::javamath::exp, the e added in position order into a double sum, then each s
// multiplied by float(1 / sum). Every tier gives the bits of that scalar loop.
void orv_attn_softmax_rows(float* const* scores, int nq, const int* lens);
void orv_avx512_attn_softmax_rows(float* const* scores, int nq, const int* lens);
// The tier-2 exp behind it: out[i] = engine::javamath::exp(double(x[i])) bit for bit.
void orv_avx512_exp_widened(const float* x, double* out, size_t n);
// The tier-2 forms of orv_exp_fdlibm and orv_silu_f32.
void orv_avx512_exp_fdlibm(const double* x, double* out, size_t n);
void orv_avx512_silu_f32(const float* x, float* y, size_t n);
// The same with the C library's exp and every s = float(double(s) / sum): the scalar loop
// on every tier, unless tier 2 is allowed and the process's exp is the one that
// orv_avx512_exp_libm copies (orv_libm_exp_copied).
void orv_attn_softmax_rows_libm(float* const* scores, int nq, const int* lens);
void orv_avx512_attn_softmax_rows_libm(float* const* scores, int nq, const int* lens);
// out[i] = the C library's exp(x[i]) as its FMA form computes it, bit for bit.
void orv_avx512_exp_libm(const double* x, double* out, size_t n);
// y[i] = float(orv_avx512_exp_libm(double(x[i]))), bit for bit, mostly without it (the
// short exp of avx512/exp_to_float.h, settled by the copy where that cannot round).
void orv_avx512_exp_to_float(const float* x, float* y, size_t n);
// out[i] = the process's exp(x[i]): the vector copies where that exp is the copied one
// (tier 2, else tier 1), else the library's exp one value at a time.
void orv_exp_libm(const double* x, double* out, size_t n);
// y[i] = float(double(x[i]) / (exp(-double(x[i])) + 1)) with that exp, bit for bit (x and
// y may be the same).
void orv_avx512_silu_libm_f32(const float* x, float* y, size_t n);
// Whether the process's exp gives the bits of orv_avx512_exp_libm on a few hundred
// inputs that reach every table entry and branch (false below tier 2; the check runs once).
bool orv_libm_exp_copied();
// The four-lane AVX2 form of orv_avx512_exp_libm (the same algorithm, the same bits).
void orv_avx2_exp_libm(const double* x, double* out, size_t n);
// The same check for orv_avx2_exp_libm (false below tier 1).
bool orv_libm_exp_copied_avx2();

// The tier-2 form of orv_vit_attn_head; libm: the process's exp is the one
// orv_avx512_exp_libm copies (otherwise the exponentials are taken one at a time).
void orv_avx512_vit_attn_head(const float* q, int nq, const float* kt, const float* v, int n, int hd, float scale,
                              float* sc, float* out, size_t ostride, bool libm);
// The tier-1 form, for every head width; libm: the process's exp is the one
// orv_avx2_exp_libm copies.
void orv_avx2_vit_attn_head(const float* q, int nq, const float* kt, const float* v, int n, int hd, float scale,
                            float* sc, float* out, size_t ostride, bool libm);

// The plain loops of orv_f16_attn_scores and orv_f16_attn_values, and their tier-1 forms
// (half is read only for the last hd % 8 values of a row, and by the plain loop). Where
// two NaNs meet in a product or sum, which one comes out depends on the order of the
// instruction's operands, so a tier-1 form whose results hold a NaN gives the plain
// loop's instead; a result that is not NaN never met one and has the plain loop's bits.
void orv_plain_f16_attn_scores(const float* q, const uint16_t* k, size_t stride, size_t len, size_t hd, float scale,
                               const float* half, float* sc);
void orv_plain_f16_attn_values(const float* e, float inv, const uint16_t* v, size_t stride, size_t len, size_t hd,
                               const float* half, float* out);
void orv_avx2_f16_attn_scores(const float* q, const uint16_t* k, size_t stride, size_t len, size_t hd, float scale,
                              const float* half, float* sc);
void orv_avx2_f16_attn_values(const float* e, float inv, const uint16_t* v, size_t stride, size_t len, size_t hd,
                              const float* half, float* out);
// The plain loops of orv_f32t_attn_scores and orv_f32_attn_values, and their tier-1 forms.
bool orv_plain_f32t_attn_scores(const float* q, const float* kt, size_t kt_stride, size_t len, size_t hd, float scale,
                                float* sc);
bool orv_plain_f32_attn_values(const float* e, float inv, const float* vw, size_t len, size_t hd, float* out);
bool orv_avx2_f32t_attn_scores(const float* q, const float* kt, size_t kt_stride, size_t len, size_t hd, float scale,
                               float* sc);
bool orv_avx2_f32_attn_values(const float* e, float inv, const float* vw, size_t len, size_t hd, float* out);
// The tier-2 forms of orv_f32t_attn_scores_rows and orv_f32_attn_values_rows, for head
// widths a multiple of 16 (native/avx512/f32_attn_rows.cpp).
bool orv_avx512_f32t_attn_scores_rows(const float* q, size_t qstride, size_t nq, const float* kt, size_t kt_stride,
                                      size_t len, size_t hd, float scale, float* sc, size_t sstride);
bool orv_avx512_f32_attn_values_rows(const float* e, size_t estride, const float* inv, size_t nq, const float* vw,
                                     size_t len, size_t hd, float* out, size_t ostride);
// y[i] = x[i] rounded to binary16 by vcvtps2ph (to nearest, ties to even; overflow to
// infinity; subnormal results exact; a NaN comes out quiet with the top ten bits of its
// payload and its sign): the bits of engine::quant::f32ToF16 for every pattern.
void orv_avx2_f32_to_f16(const float* x, uint16_t* y, size_t n);
void orv_avx2_f16_widen_rows(const uint16_t* k, const uint16_t* v, size_t stride, size_t t0, size_t t1, size_t hd,
                             float* kt, size_t kt_stride, float* vw);
bool orv_avx2_f32t_attn_scores_rows(const float* q, size_t qstride, size_t nq, const float* kt, size_t kt_stride,
                                    size_t len, size_t hd, float scale, float* sc, size_t sstride);
bool orv_avx2_f32_attn_values_rows(const float* e, size_t estride, const float* inv, size_t nq, const float* vw,
                                   size_t len, size_t hd, float* out, size_t ostride);

// The tier-2 forms of orv_attn_scores_f32x4 and orv_attn_values_f32.
void orv_avx512_attn_scores_f32x4(const float* q, size_t qstride, int nr, int nq, const float* k, size_t stride,
                                  int len, int hd, float scale, float* scores, size_t sstride, size_t ld);
void orv_avx512_attn_values_f32(float* out, size_t ostride, int nr, int nq, const float* v, size_t stride,
                                const int* lo, const int* hi, int hd, const float* w, size_t sstride, size_t ldw);

// The tier-2 forms of orv_expf and orv_attn_softmax_f32 (native/avx512/expf.cpp).
void orv_avx512_expf(const float* x, float* y, size_t n);
void orv_avx512_attn_softmax_f32(float* w, size_t sstride, size_t ld, int nr, int nq, const int* lo, const int* hi);
// The tier-2 form of orv_vit_scores_f32 (native/avx512/vit_scores.cpp).
void orv_avx512_vit_scores_f32(const float* q, size_t qstride, int nr, const float* kt, int len, int hd, float scale,
                               float* scores);

// The tier-2 form of kernels::quant_row_q8 (native/avx512/quant_q8.cpp).
void orv_avx512_quant_row_q8(const float* x, size_t k, int8_t* q, float* s);
// blocks x 256 values in Q8_0 blocks at src to the codes, scales and (sums non-null) code
// sums orv_avx512_quant_row_q8 and the block sums give for their dequantised values.
void orv_avx512_pack_q8_0(const uint8_t* src, size_t blocks, int8_t* q, float* s, int32_t* sums);
// The same for blocks of 256 f32 (kind 0), fp16 (1) or bf16 (2) values at src.
void orv_avx512_pack_wide(const uint8_t* src, int kind, size_t blocks, int8_t* q, float* s, int32_t* sums);
// engine::quant::quantQ8 on tier 2 (native/avx512/quant_q8.cpp), the same bits.
void orv_avx512_quant_q8_sums(const float* x, size_t n, int8_t* codes, float* scales, int32_t* sums);

// The tier-2 form of orv_rms_rows_f32 (native/avx512/rms.cpp).
void orv_avx512_rms_rows_f32(float* out, const float* x, size_t n, int rows, const float* w, float eps);

// The tier-2 form of orv_gelu_tanh_mul (native/avx512/gelu.cpp).
void orv_avx512_gelu_tanh_mul(float* gate, const float* up, size_t n);

// ---- f32 GEMM tiles of vit_gemm_f32 (native/vit_gemm.inc and the per-ISA units) -----------
// Rows [0, rows) of X (stride ldx) times a packed panel (Wp[k * width + j], width 32 on
// AVX-512 and 16 on AVX2, kc inputs): each output's sum starts at bias_p[j] when first,
// else at Y, and adds x * w input by input; the ncols valid sums of a row go to Y.
void orv_avx512_vit_rows(const float* X, int64_t ldx, const float* Wp, const float* bias_p, float* Y, int64_t ldy,
                         int rows, int kc, int first, int ncols);
void orv_avx2_vit_rows(const float* X, int64_t ldx, const float* Wp, const float* bias_p, float* Y, int64_t ldy,
                       int rows, int kc, int first, int ncols);
// One row times W^T on AVX-512 and on AVX2 (rows of W ldw apart): outputs o0 .. o0 + nc - 1
// (nc <= 16).
void orv_avx512_vit_gemv(const float* x, const float* W, int64_t ldw, const float* bias, float* y, int in, int o0,
                         int nc);
void orv_avx2_vit_gemv(const float* x, const float* W, int64_t ldw, const float* bias, float* y, int in, int o0,
                       int nc);
// The tier forms of vit_colsum_f32.
void orv_avx512_vit_colsum(const float* a, const float* B, int64_t ldb, int rows, int n, float* y);
void orv_avx2_vit_colsum(const float* a, const float* B, int64_t ldb, int rows, int n, float* y);

// ---- Weight rows in f64 (native/rows_f64.inc and the per-ISA units) ----------------------
// y[k] = f32 of the f64 sum over i in index order of double(w_k[i]) * double(x[i]) for
// the n rows k (n a multiple of 8; row k at w + k * rb, `in` values), each product
// rounded, then added: the bits of the one-row scalar loop. Kinds: F32, F16, BF16 (any width), Q8_0
// and Q4_0 (whole blocks of 32, values q * d as the scalar dequantisation forms them).
constexpr int kOrvRowF32 = 0, kOrvRowF16 = 1, kOrvRowBF16 = 2, kOrvRowQ8_0 = 3, kOrvRowQ4_0 = 4;
void orv_avx2_rows_f64(int kind, const uint8_t* w, size_t rb, size_t in, const float* x, float* y, size_t n);
void orv_avx512_rows_f64(int kind, const uint8_t* w, size_t rb, size_t in, const float* x, float* y, size_t n);
// The same n rows times m inputs (input r at x + r * xs, its outputs at y + r * ys), the
// rows read once: the bits of one call above per input. t holds n * in floats and xd
// 4 * in doubles of scratch.
void orv_avx2_rows_f64_multi(int kind, const uint8_t* w, size_t rb, size_t in, size_t n, const float* x, size_t xs,
                             size_t m, float* y, size_t ys, float* t, double* xd);
void orv_avx512_rows_f64_multi(int kind, const uint8_t* w, size_t rb, size_t in, size_t n, const float* x, size_t xs,
                               size_t m, float* y, size_t ys, float* t, double* xd);

// ---- Int8 packs of Q4_0 rows with derived codes (native/q40_pack.cpp) ---------------------
// src holds rows of K/32 Q4_0 blocks (18 bytes each); scales the pack's scales (K/256
// per row). A code is the weight quantiser's code of the block's value float(n - 8) *
// d under inv = 1 / scale (0 for scale 0), so the rows equal the pack of the
// dequantised matrix. Codes of rows [r0, r1) to dst (K per row); the pack GEMV (wsum
// may be null) of rows [nStart, nEnd) on the derived rows. orv_q40_plain: every block of
// the n rows has a finite f16 scale and every pack scale is 0 or normal with a finite
// inverse (the GEMV then skips the per-block check); plain is that answer, or 0.
int orv_q40_plain(const uint8_t* src, const float* scales, int K, int n);
void orv_q40_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst);
void orv_q40_gemv(const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                  const int32_t* wsum, float* out, int K, int nStart, int nEnd, int plain);
void orv_avx512_q40_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst);
// The tier-1 forms of orv_q40_codes and of orv_qk_codes for Q4_K (native/avx2/q4_codes.cpp),
// the same bytes; plain as for the GEMVs (1: every block of the rows is plain, the
// per-block check is skipped).
void orv_avx2_q40_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst, int plain);
void orv_avx2_q4k_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst, int plain);
// The pack GEMV of rows [nStart, nEnd) whose codes derive(ctx, r0, r1, dst) writes
// (rows r0 .. r1 - 1 to dst, K per row): eight rows at a time into a buffer of the
// calling thread, then i8mm_gemv_rows_ws on them.
void orv_gemv_derived_rows(const int8_t* act, const float* act_scale, const float* scales, const int32_t* wsum,
                           float* out, int K, int nStart, int nEnd, const void* ctx,
                           void (*derive)(const void* ctx, int r0, int r1, int8_t* dst));
void orv_avx512_q40_gemv(const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                         const int32_t* wsum, float* out, int K, int nStart, int nEnd, int plain);
// The same on tier 2 with AVX-512 VBMI and GFNI (native/avx512/q40_vbmi.cpp);
// orv_q40_vbmi: the CPU has them (tier 2 and both bits, read once).
void orv_avx512vbmi_q40_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst);
void orv_avx512vbmi_q40_gemv(const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                             const int32_t* wsum, float* out, int K, int nStart, int nEnd, int plain);
// orv_avx512vbmi_q40_gemv for M activation rows at once (codes K apart, scales K/256
// apart, row m's outputs at outs[m]): each unit's codes are derived once for all rows;
// every row's outputs have the single-row bits.
void orv_avx512vbmi_q40_gemv_multi(const int8_t* act, const float* act_scale, int M, const uint8_t* src,
                                   const float* scales, const int32_t* wsum, float* const* outs, int K, int nStart,
                                   int nEnd, int plain);
int orv_q40_vbmi(void);

// ---- Int8 packs of Q4_K, Q5_K and Q6_K rows with derived codes (native/qk_pack.cpp) ------
// The same for rows of K-quant blocks; type is the GGML type number (12 Q4_K, 13 Q5_K,
// 14 Q6_K). A code is the weight quantiser's code of the block's dequantised value
// (engine::quant::dequantRow's arithmetic) under the pack block's inv. orv_qk_fast: the
// tier-2 kernels serve the type (else the portable form derives and runs the pack GEMV).
// orv_qk_plain: every block of the n rows has finite f16 scales and a pack scale that is
// 0 or normal with a finite inverse (the kernels then skip the per-block check); plain is
// that answer, or 0.
int orv_qk_fast(int type);
// Whether the tier-1 kernels derive the codes of type (Q4_K on tier 1).
int orv_qk_tier1(int type);
int orv_qk_plain(int type, const uint8_t* src, const float* scales, int K, int n);
void orv_qk_codes(int type, const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst, int plain);
void orv_qk_gemv(int type, const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                 const int32_t* wsum, float* out, int K, int nStart, int nEnd, int plain);
void orv_avx512_qk_codes(int type, const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst,
                         int plain);
void orv_avx512_qk_gemv(int type, const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                        const int32_t* wsum, float* out, int K, int nStart, int nEnd, int plain);
// The Q4_K GEMV for M activation rows (codes K apart, scales K/256 apart, row m's outputs
// at outs[m]) on the CPUs orv_q40_vbmi names (native/avx512/q4k_vbmi.cpp): each unit's
// codes are derived once for all rows; every output has the single-row bits.
void orv_avx512vbmi_q4k_gemv_multi(const int8_t* act, const float* act_scale, int M, const uint8_t* src,
                                   const float* scales, const int32_t* wsum, float* const* outs, int K, int nStart,
                                   int nEnd, int plain);
// The same for Q5_K rows.
void orv_avx512vbmi_q5k_gemv_multi(const int8_t* act, const float* act_scale, int M, const uint8_t* src,
                                   const float* scales, const int32_t* wsum, float* const* outs, int K, int nStart,
                                   int nEnd, int plain);
// orv_qk_codes of Q4_K (type 12) or Q5_K (13) rows on those CPUs.
void orv_avx512vbmi_qk_codes(int type, const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst,
                             int plain);

// ---- Portable helpers (native/*.cpp) ------------------------------------------------------
// Rows [m0, M) of the GEMM in plain C++ (tier 0 fallback). Opens one OpenMP team.
void orv_scalar_gemm_rows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                          float* out, int m0, int M, int N, int K);
// Quantises M rows of K floats (K/256 blocks each) to codes and scales with lrintf.
void orv_quant_rows(const float* x, int M, int K, int8_t* codes, float* scales);
// One row of orv_quant_rows, on the calling thread.
void orv_quant_row(const float* x, int K, int8_t* codes, float* scales);
// The SwiGLU step of the fused feed-forward: g = silu(g) * u for n values, each on its
// own, on the calling thread.
void orv_swiglu(float* g, const float* u, long n);

// ---- Test hooks ---------------------------------------------------------------------------
// Forget the cached tier and AMX verdict so the next call detects (and reads the
// environment) again.
void orv_test_reset_native_caches(void);
// Canned CPUID/XCR0 registers for detection (null: read the CPU again).
void orv_test_set_cpu_regs(const OrvCpuRegs* regs);
// Tile operations to use instead of the hardware ones (null: hardware again).
void orv_test_set_tile_ops(const OrvTileOps* ops);

// ---- Direct DFT of windowed frames (native/dft_frames.inc and the per-ISA units) ---------
// For frames t < frames (input rows of n_fft floats at v + t * n_fft) and bins k < stride
// (a multiple of 16): out[t * 2 * stride + k] = sum over i of v[i] * cs[i * 2 * stride + k]
// and out[t * 2 * stride + stride + k] = sum of v[i] * cs[i * 2 * stride + stride + k],
// each in f32 from 0 in index order, products rounded before the addition.
void orv_avx2_dft_frames(const float* v, size_t frames, size_t n_fft, const float* cs, size_t stride, float* out);
void orv_avx512_dft_frames(const float* v, size_t frames, size_t n_fft, const float* cs, size_t stride, float* out);

// ---- Float products summed in f64 (native/mulsum_f64.inc and the per-ISA units) --------
// For rows r < rows (inputs at v + r * ldv) and columns k < cols (a multiple of 16):
// out[r * cols + k] = sum over i < n of double(v[r * ldv + i] * tab[i * cols + k]), from 0
// in index order, each product rounded to float before it is widened and added.
void orv_avx2_mulsum_f64(const float* v, size_t ldv, size_t rows, size_t n, const float* tab, size_t cols,
                         double* out);
void orv_avx512_mulsum_f64(const float* v, size_t ldv, size_t rows, size_t n, const float* tab, size_t cols,
                           double* out);
