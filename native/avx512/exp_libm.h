// exp of eight doubles giving the bits of the C library's double exp as this process
// runs it on a CPU with FMA: x = (k + f) ln2 / 128 with k from x * 128/ln2 rounded by
// adding 1.5 * 2^52 (that product and sum fused), r = x - k ln2/128 in two fused steps,
// exp(x) = 2^(k/128) (1 + tmp) with tmp = tail + r + r^2 (C2 + r C3) + r^4 (C4 + r C5)
// in the library's fused order and 2^(k/128) from a 128-entry table (high word: the
// scale's bits less k << 45; low word: the correction tail). Inputs of magnitude 512 to
// 1024 scale in two steps (the subnormal results rounded once, as the library does);
// below 2^-54 the result is 1 + x; beyond 1024 zero, infinity or 1 + x (NaN, +inf).
// Shared by the AVX-512 units that include it (internal linkage, own copy per unit).
// Whether the process's exp is this one is checked at run time before any caller
// trusts it (native/attn.cpp); tests/native/softmax_test.cpp checks every float input.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace {

namespace libm_exp {

alignas(64) inline constexpr std::uint64_t kTab[256] = {
    0x0000000000000000, 0x3ff0000000000000, 0x3c9b3b4f1a88bf6e, 0x3feff63da9fb3335,
    0xbc7160139cd8dc5d, 0x3fefec9a3e778061, 0xbc905e7a108766d1, 0x3fefe315e86e7f85,
    0x3c8cd2523567f613, 0x3fefd9b0d3158574, 0xbc8bce8023f98efa, 0x3fefd06b29ddf6de,
    0x3c60f74e61e6c861, 0x3fefc74518759bc8, 0x3c90a3e45b33d399, 0x3fefbe3ecac6f383,
    0x3c979aa65d837b6d, 0x3fefb5586cf9890f, 0x3c8eb51a92fdeffc, 0x3fefac922b7247f7,
    0x3c3ebe3d702f9cd1, 0x3fefa3ec32d3d1a2, 0xbc6a033489906e0b, 0x3fef9b66affed31b,
    0xbc9556522a2fbd0e, 0x3fef9301d0125b51, 0xbc5080ef8c4eea55, 0x3fef8abdc06c31cc,
    0xbc91c923b9d5f416, 0x3fef829aaea92de0, 0x3c80d3e3e95c55af, 0x3fef7a98c8a58e51,
    0xbc801b15eaa59348, 0x3fef72b83c7d517b, 0xbc8f1ff055de323d, 0x3fef6af9388c8dea,
    0x3c8b898c3f1353bf, 0x3fef635beb6fcb75, 0xbc96d99c7611eb26, 0x3fef5be084045cd4,
    0x3c9aecf73e3a2f60, 0x3fef54873168b9aa, 0xbc8fe782cb86389d, 0x3fef4d5022fcd91d,
    0x3c8a6f4144a6c38d, 0x3fef463b88628cd6, 0x3c807a05b0e4047d, 0x3fef3f49917ddc96,
    0x3c968efde3a8a894, 0x3fef387a6e756238, 0x3c875e18f274487d, 0x3fef31ce4fb2a63f,
    0x3c80472b981fe7f2, 0x3fef2b4565e27cdd, 0xbc96b87b3f71085e, 0x3fef24dfe1f56381,
    0x3c82f7e16d09ab31, 0x3fef1e9df51fdee1, 0xbc3d219b1a6fbffa, 0x3fef187fd0dad990,
    0x3c8b3782720c0ab4, 0x3fef1285a6e4030b, 0x3c6e149289cecb8f, 0x3fef0cafa93e2f56,
    0x3c834d754db0abb6, 0x3fef06fe0a31b715, 0x3c864201e2ac744c, 0x3fef0170fc4cd831,
    0x3c8fdd395dd3f84a, 0x3feefc08b26416ff, 0xbc86a3803b8e5b04, 0x3feef6c55f929ff1,
    0xbc924aedcc4b5068, 0x3feef1a7373aa9cb, 0xbc9907f81b512d8e, 0x3feeecae6d05d866,
    0xbc71d1e83e9436d2, 0x3feee7db34e59ff7, 0xbc991919b3ce1b15, 0x3feee32dc313a8e5,
    0x3c859f48a72a4c6d, 0x3feedea64c123422, 0xbc9312607a28698a, 0x3feeda4504ac801c,
    0xbc58a78f4817895b, 0x3feed60a21f72e2a, 0xbc7c2c9b67499a1b, 0x3feed1f5d950a897,
    0x3c4363ed60c2ac11, 0x3feece086061892d, 0x3c9666093b0664ef, 0x3feeca41ed1d0057,
    0x3c6ecce1daa10379, 0x3feec6a2b5c13cd0, 0x3c93ff8e3f0f1230, 0x3feec32af0d7d3de,
    0x3c7690cebb7aafb0, 0x3feebfdad5362a27, 0x3c931dbdeb54e077, 0x3feebcb299fddd0d,
    0xbc8f94340071a38e, 0x3feeb9b2769d2ca7, 0xbc87deccdc93a349, 0x3feeb6daa2cf6642,
    0xbc78dec6bd0f385f, 0x3feeb42b569d4f82, 0xbc861246ec7b5cf6, 0x3feeb1a4ca5d920f,
    0x3c93350518fdd78e, 0x3feeaf4736b527da, 0x3c7b98b72f8a9b05, 0x3feead12d497c7fd,
    0x3c9063e1e21c5409, 0x3feeab07dd485429, 0x3c34c7855019c6ea, 0x3feea9268a5946b7,
    0x3c9432e62b64c035, 0x3feea76f15ad2148, 0xbc8ce44a6199769f, 0x3feea5e1b976dc09,
    0xbc8c33c53bef4da8, 0x3feea47eb03a5585, 0xbc845378892be9ae, 0x3feea34634ccc320,
    0xbc93cedd78565858, 0x3feea23882552225, 0x3c5710aa807e1964, 0x3feea155d44ca973,
    0xbc93b3efbf5e2228, 0x3feea09e667f3bcd, 0xbc6a12ad8734b982, 0x3feea012750bdabf,
    0xbc6367efb86da9ee, 0x3fee9fb23c651a2f, 0xbc80dc3d54e08851, 0x3fee9f7df9519484,
    0xbc781f647e5a3ecf, 0x3fee9f75e8ec5f74, 0xbc86ee4ac08b7db0, 0x3fee9f9a48a58174,
    0xbc8619321e55e68a, 0x3fee9feb564267c9, 0x3c909ccb5e09d4d3, 0x3feea0694fde5d3f,
    0xbc7b32dcb94da51d, 0x3feea11473eb0187, 0x3c94ecfd5467c06b, 0x3feea1ed0130c132,
    0x3c65ebe1abd66c55, 0x3feea2f336cf4e62, 0xbc88a1c52fb3cf42, 0x3feea427543e1a12,
    0xbc9369b6f13b3734, 0x3feea589994cce13, 0xbc805e843a19ff1e, 0x3feea71a4623c7ad,
    0xbc94d450d872576e, 0x3feea8d99b4492ed, 0x3c90ad675b0e8a00, 0x3feeaac7d98a6699,
    0x3c8db72fc1f0eab4, 0x3feeace5422aa0db, 0xbc65b6609cc5e7ff, 0x3feeaf3216b5448c,
    0x3c7bf68359f35f44, 0x3feeb1ae99157736, 0xbc93091fa71e3d83, 0x3feeb45b0b91ffc6,
    0xbc5da9b88b6c1e29, 0x3feeb737b0cdc5e5, 0xbc6c23f97c90b959, 0x3feeba44cbc8520f,
    0xbc92434322f4f9aa, 0x3feebd829fde4e50, 0xbc85ca6cd7668e4b, 0x3feec0f170ca07ba,
    0x3c71affc2b91ce27, 0x3feec49182a3f090, 0x3c6dd235e10a73bb, 0x3feec86319e32323,
    0xbc87c50422622263, 0x3feecc667b5de565, 0x3c8b1c86e3e231d5, 0x3feed09bec4a2d33,
    0xbc91bbd1d3bcbb15, 0x3feed503b23e255d, 0x3c90cc319cee31d2, 0x3feed99e1330b358,
    0x3c8469846e735ab3, 0x3feede6b5579fdbf, 0xbc82dfcd978e9db4, 0x3feee36bbfd3f37a,
    0x3c8c1a7792cb3387, 0x3feee89f995ad3ad, 0xbc907b8f4ad1d9fa, 0x3feeee07298db666,
    0xbc55c3d956dcaeba, 0x3feef3a2b84f15fb, 0xbc90a40e3da6f640, 0x3feef9728de5593a,
    0xbc68d6f438ad9334, 0x3feeff76f2fb5e47, 0xbc91eee26b588a35, 0x3fef05b030a1064a,
    0x3c74ffd70a5fddcd, 0x3fef0c1e904bc1d2, 0xbc91bdfbfa9298ac, 0x3fef12c25bd71e09,
    0x3c736eae30af0cb3, 0x3fef199bdd85529c, 0x3c8ee3325c9ffd94, 0x3fef20ab5fffd07a,
    0x3c84e08fd10959ac, 0x3fef27f12e57d14b, 0x3c63cdaf384e1a67, 0x3fef2f6d9406e7b5,
    0x3c676b2c6c921968, 0x3fef3720dcef9069, 0xbc808a1883ccb5d2, 0x3fef3f0b555dc3fa,
    0xbc8fad5d3ffffa6f, 0x3fef472d4a07897c, 0xbc900dae3875a949, 0x3fef4f87080d89f2,
    0x3c74a385a63d07a7, 0x3fef5818dcfba487, 0xbc82919e2040220f, 0x3fef60e316c98398,
    0x3c8e5a50d5c192ac, 0x3fef69e603db3285, 0x3c843a59ac016b4b, 0x3fef7321f301b460,
    0xbc82d52107b43e1f, 0x3fef7c97337b9b5f, 0xbc892ab93b470dc9, 0x3fef864614f5a129,
    0x3c74b604603a88d3, 0x3fef902ee78b3ff6, 0x3c83c5ec519d7271, 0x3fef9a51fbc74c83,
    0xbc8ff7128fd391f0, 0x3fefa4afa2a490da, 0xbc8dae98e223747d, 0x3fefaf482d8e67f1,
    0x3c8ec3bc41aa2008, 0x3fefba1bee615a27, 0x3c842b94c3a9eb32, 0x3fefc52b376bba97,
    0x3c8a64a931d185ee, 0x3fefd0765b6e4540, 0xbc8e37bae43be3ed, 0x3fefdbfdad9cbe14,
    0x3c77893b4d91cd9d, 0x3fefe7c1819e90d8, 0x3c5305c14160cc89, 0x3feff3c22b8f71f1,
};

constexpr double kInvLn2N = std::bit_cast<double>(std::uint64_t{0x40671547652b82fe});  // 128 / ln2
constexpr double kNegLn2HiN = std::bit_cast<double>(std::uint64_t{0xbf762e42fefa0000});
constexpr double kNegLn2LoN = std::bit_cast<double>(std::uint64_t{0xbd0cf79abc9e3b3a});
constexpr double kC2 = std::bit_cast<double>(std::uint64_t{0x3fdffffffffffdbd});
constexpr double kC3 = std::bit_cast<double>(std::uint64_t{0x3fc555555555543c});
constexpr double kC4 = std::bit_cast<double>(std::uint64_t{0x3fa55555cf172b91});
constexpr double kC5 = std::bit_cast<double>(std::uint64_t{0x3f81111167a4d017});
constexpr double kShift = 0x1.8p52;

inline __m512d d(double v) { return _mm512_set1_pd(v); }
inline __m512i q(std::uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

// Bits 52..62 of each lane: the biased exponent of |x|.
inline __m512i absTop(__m512d x) { return _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(x), 52), q(0x7ff)); }

// The shared steps: tmp, the scale's bits and k's integer word for every lane.
struct Core {
  __m512d tmp;
  __m512i sbits, ki;
};

__attribute__((always_inline)) inline Core core(__m512d x) {
  const __m512d kd0 = _mm512_fmadd_pd(x, d(kInvLn2N), d(kShift));
  const __m512i ki = _mm512_castpd_si512(kd0);
  const __m512d kd = _mm512_sub_pd(kd0, d(kShift));
  __m512d r = _mm512_fmadd_pd(kd, d(kNegLn2HiN), x);
  r = _mm512_fmadd_pd(kd, d(kNegLn2LoN), r);
  const __m512i idx = _mm512_slli_epi64(_mm512_and_si512(ki, q(127)), 1);
  const __m512d tail = _mm512_castsi512_pd(_mm512_i64gather_epi64(idx, kTab, 8));
  const __m512i sbits = _mm512_add_epi64(_mm512_i64gather_epi64(_mm512_add_epi64(idx, q(1)), kTab, 8),
                                         _mm512_slli_epi64(ki, 45));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d t = _mm512_fmadd_pd(_mm512_fmadd_pd(r, d(kC3), d(kC2)), r2, _mm512_add_pd(r, tail));
  const __m512d tmp = _mm512_fmadd_pd(_mm512_mul_pd(r2, r2), _mm512_fmadd_pd(r, d(kC5), d(kC4)), t);
  return {tmp, sbits, ki};
}

// Lanes with |x| < 512 (2^-54 and below included): scale + scale tmp, or 1 + x.
__attribute__((always_inline)) inline __m512d expCommon(__m512d x, __m512i top) {
  const Core c = core(x);
  const __m512d scale = _mm512_castsi512_pd(c.sbits);
  const __m512d y = _mm512_fmadd_pd(scale, c.tmp, scale);
  return _mm512_mask_blend_pd(_mm512_cmplt_epu64_mask(top, q(0x3c9)), y, _mm512_add_pd(x, d(1.0)));
}

// Every lane, whatever its range.
__attribute__((always_inline)) inline __m512d expGeneral(__m512d x, __m512i top) {
  const Core c = core(x);
  __m512d y = _mm512_fmadd_pd(_mm512_castsi512_pd(c.sbits), c.tmp, _mm512_castsi512_pd(c.sbits));
  // 512 <= |x| < 1024, k > 0: the scale lowered by 2^1009, raised again after the sum.
  const __m512d sup = _mm512_castsi512_pd(_mm512_sub_epi64(c.sbits, q(std::uint64_t{1009} << 52)));
  const __m512d y_up = _mm512_mul_pd(_mm512_fmadd_pd(sup, c.tmp, sup), d(0x1p1009));
  // k < 0: the scale raised by 2^1022; a sum below 1 rounded to its final precision
  // (as 1 + y) before the scaling into the subnormal range.
  const __m512d sdn = _mm512_castsi512_pd(_mm512_add_epi64(c.sbits, q(std::uint64_t{1022} << 52)));
  const __m512d p = _mm512_mul_pd(sdn, c.tmp);
  const __m512d yd = _mm512_add_pd(sdn, p);
  const __m512d hi = _mm512_add_pd(yd, d(1.0));
  const __m512d lo0 = _mm512_add_pd(_mm512_sub_pd(sdn, yd), p);
  const __m512d lo = _mm512_add_pd(_mm512_add_pd(_mm512_sub_pd(d(1.0), hi), yd), lo0);
  __m512d ys = _mm512_sub_pd(_mm512_add_pd(lo, hi), d(1.0));
  ys = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(ys, _mm512_setzero_pd(), _CMP_NEQ_UQ), ys);  // -0 becomes +0
  const __m512d y_dn =
      _mm512_mul_pd(_mm512_mask_blend_pd(_mm512_cmp_pd_mask(yd, d(1.0), _CMP_LT_OQ), yd, ys), d(0x1p-1022));
  const __mmask8 special = _mm512_cmpeq_epi64_mask(top, q(0x408));
  const __mmask8 kneg = _mm512_test_epi64_mask(c.ki, q(0x80000000));
  y = _mm512_mask_blend_pd(special, y, _mm512_mask_blend_pd(kneg, y_up, y_dn));
  // Tiny: 1 + x. Beyond 1024: 0 below (-inf too), +inf above, 1 + x for NaN and +inf.
  y = _mm512_mask_blend_pd(_mm512_cmplt_epu64_mask(top, q(0x3c9)), y, _mm512_add_pd(x, d(1.0)));
  const __mmask8 huge = _mm512_cmpgt_epu64_mask(top, q(0x408));
  const __mmask8 neg = _mm512_movepi64_mask(_mm512_castpd_si512(x));
  __m512d big = _mm512_mask_blend_pd(neg, d(__builtin_inf()), _mm512_setzero_pd());
  big = _mm512_mask_blend_pd(_mm512_cmpeq_epi64_mask(top, q(0x7ff)) & ~(neg & _mm512_cmpeq_epi64_mask(
                                 _mm512_castpd_si512(x), q(0xfff0000000000000))),
                             big, _mm512_add_pd(x, d(1.0)));
  return _mm512_mask_blend_pd(huge, y, big);
}

// expCommon when every lane allows it, else expGeneral.
__attribute__((always_inline)) inline __m512d exp(__m512d x) {
  const __m512i top = absTop(x);
  return _mm512_cmplt_epu64_mask(top, q(0x408)) == 0xFF ? expCommon(x, top) : expGeneral(x, top);
}

// float(double(x) / (exp(-double(x)) + 1)) for eight floats: the SiLU of the delta-net
// pieces, the same operations on the same operands as the scalar form.
__attribute__((always_inline)) inline __m256 silu(__m256 x) {
  const __m512d xd = _mm512_cvtps_pd(x);
  const __m512d e = exp(_mm512_xor_pd(xd, _mm512_set1_pd(-0.0)));
  return _mm512_cvtpd_ps(_mm512_div_pd(xd, _mm512_add_pd(e, _mm512_set1_pd(1.0))));
}

}  // namespace libm_exp

}  // namespace
