// Speaker-verification model blobs and GMM scoring (see voiceprint2_model.h).
#include "speaker/voiceprint2_model.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "speaker/voiceprint2_util.h"

using vop2::pad8;
using vop2::rd_f32;
using vop2::rd_u32;

namespace {

// Passed as the byte count by the decoders that take none, so the size tests pass and just the
// blob's declared total size bounds their reads.
constexpr uint64_t kUnbounded = UINT64_MAX;
constexpr uint64_t kHeaderBytes = 16;
// The 16 header bytes plus nine 4-byte fields: 16 + 36 = 52. write_user_model also places the
// container right here.
constexpr uint64_t kUserFieldsEnd = 52;

// One unsigned comparison checks both ends: 0 - 1 wraps to the largest uint32_t and fails like a
// value above the maximum. Accepted are G in 1..10000 and D in 1..1000, so 4 * G * D stays at or
// below 40,000,000.
bool dims_ok(uint32_t G, uint32_t D) { return G - 1u < VOP2_MAX_GAUSSIANS && D - 1u < VOP2_MAX_DIM; }

// Reads the blob header; *limit becomes the bytes the rest may use: the
// declared total size, which must fit in size.
int32_t read_header(const uint8_t* blob, uint64_t size, Vop2BlobHeaderType* h, uint64_t* limit) {
    if (blob == nullptr || h == nullptr) return VOP2_ERR_NULL;
    if (size < kHeaderBytes) return VOP2_ERR_CONTAINER;
    h->magic = rd_u32(blob);
    if (h->magic != VOP2_MAGIC) return VOP2_ERR_MAGIC;
    h->version = rd_u32(blob + 4);
    // Accepts 200 to 220 inclusive. A version below 200 wraps to a huge value and is refused too.
    if (h->version - 200u > 20u) return VOP2_ERR_VERSION;
    h->totalSize = rd_u32(blob + 8);
    h->reserved = rd_u32(blob + 12);
    // A null limit means the caller wants just the fields: the declared total size is then stored
    // but not checked.
    if (limit != nullptr) {
        if (h->totalSize > size || h->totalSize < kHeaderBytes) return VOP2_ERR_CONTAINER;
        *limit = h->totalSize;
    }
    return VOP2_OK;
}

// The container at p with avail bytes behind it.
int32_t read_container(const uint8_t* p, uint64_t avail, Vop2GmmContainerType* c) {
    if (p == nullptr || c == nullptr) return VOP2_ERR_NULL;
    if (avail < 16) return VOP2_ERR_CONTAINER;
    c->tag = rd_u32(p);
    c->numGaussians = rd_u32(p + 4);
    c->dim = rd_u32(p + 8);
    c->reserved = rd_u32(p + 12);
    const uint32_t G = c->numGaussians, D = c->dim;
    // dims_ok has to come first: for bad dimensions the size function returns 0, which would pass
    // the comparison with avail.
    if (!dims_ok(G, D) || Voiceprint2_gmm_container_size(G, D) > avail) return VOP2_ERR_CONTAINER;
    // Each array is padded to 8 bytes. With G = 3 and D = 3 the 36-byte matrices take 40 bytes and
    // the 12-byte vectors 16.
    const uint64_t gd = pad8(4ull * G * D), g = pad8(4ull * G);
    // The five arrays lie back to back after the 16 header bytes, so each pointer builds on the
    // one before and the order must match write_user_model.
    c->means = p + 16;
    c->invVars = c->means + gd;
    c->consts = c->invVars + gd;
    c->weights = c->consts + g;
    c->scoreConsts = c->weights + g;
    return VOP2_OK;
}

// Header and the four-word sub-header behind it; *limit as in read_header.
int32_t read_head(const uint8_t* blob, uint64_t size, Vop2BlobHeaderType* h, uint32_t* sub, uint64_t minBytes,
                  uint64_t* limit) {
    const int32_t r = read_header(blob, size, h, limit);
    if (r != VOP2_OK) return r;
    // minBytes has to be at least 32, because the loop below reads up to byte 32. The callers pass
    // 32 and 40.
    if (*limit < minBytes) return VOP2_ERR_CONTAINER;
    for (int i = 0; i < 4; ++i) sub[i] = rd_u32(blob + 16 + 4 * i);
    return VOP2_OK;
}

int32_t decode_ubm(const uint8_t* blob, uint64_t size, Vop2UbmType* out) {
    if (out == nullptr) return VOP2_ERR_NULL;
    uint64_t limit = 0;
    uint32_t sub[4];
    const int32_t r = read_head(blob, size, &out->header, sub, 32, &limit);
    if (r != VOP2_OK) return r;
    out->sub = Vop2UbmSubHeaderType{sub[0], sub[1], sub[2], sub[3]};
    // Tested before the subtraction below, which would otherwise wrap to a huge number and leave
    // the container unbounded.
    if (out->sub.offset > limit) return VOP2_ERR_CONTAINER;
    return read_container(blob + out->sub.offset, limit - out->sub.offset, &out->gmm);
}

int32_t decode_imposter(const uint8_t* blob, uint64_t size, Vop2ImposterType* out) {
    if (out == nullptr) return VOP2_ERR_NULL;
    uint64_t limit = 0;
    uint32_t sub[4];
    const int32_t r = read_head(blob, size, &out->header, sub, 40, &limit);
    if (r != VOP2_OK) return r;
    out->sub = Vop2ImposterSubHeaderType{sub[0], sub[1], sub[2], sub[3]};
    out->reserved = vop2::rd_u64(blob + 32);
    // Cleared before the bounds test, so a blob refused there leaves no stale pointer in a reused
    // record.
    out->vectors = nullptr;
    const uint64_t values = uint64_t(out->sub.count) * out->sub.dim;  // u32 x u32 fits 64 bits
    // Compares by dividing the room, since values * 4 could overflow 64 bits. With limit 100 and
    // offset 40 there is room for 15 floats: 5 x 3 passes, 4 x 4 is refused. A zero count or dim
    // passes with no values behind the pointer.
    if (out->sub.offset > limit || values > (limit - out->sub.offset) / 4) return VOP2_ERR_CONTAINER;
    out->vectors = blob + out->sub.offset;
    return VOP2_OK;
}

// The region [offset, offset + bytes) of a blob of limit bytes, or null.
const uint8_t* region(const uint8_t* blob, uint64_t limit, uint64_t offset, uint64_t bytes) {
    // offset + bytes is never formed, so it can't wrap. A region that ends exactly at limit is
    // accepted.
    return offset <= limit && bytes <= limit - offset ? blob + offset : nullptr;
}

int32_t decode_user(const uint8_t* blob, uint64_t size, Vop2UserModelType* out) {
    if (out == nullptr) return VOP2_ERR_NULL;
    uint64_t limit = 0;
    const int32_t r = read_header(blob, size, &out->header, &limit);
    if (r != VOP2_OK) return r;
    if (limit < kUserFieldsEnd) return VOP2_ERR_CONTAINER;
    // The table follows the order of the words in the blob from byte 16 on. Its order decides
    // which word each field gets.
    uint32_t* fields[] = {&out->tag,         &out->containerOffset, &out->meansOffset,
                          &out->reservedOffset, &out->reservedOffset2, &out->areaOffset,
                          &out->numRecordings, &out->reserved0,       &out->reserved1};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) *fields[i] = rd_u32(blob + 16 + 4 * i);
    // The reserved regions are located whether or not the container is
    // sound; nothing reads them, so a blob that stops before them is kept.
    out->reservedSmall = region(blob, limit, out->reservedOffset, VOP2_USER_RESERVED_SMALL);
    out->reservedArea = region(blob, limit, out->areaOffset, VOP2_USER_RESERVED_AREA);
    out->adaptedMeans = nullptr;
    // Zeroed so that a failure below leaves the container's array pointers null instead of stale.
    memset(&out->gmm, 0, sizeof out->gmm);
    if (out->containerOffset > limit) return VOP2_ERR_CONTAINER;
    const int32_t c = read_container(blob + out->containerOffset, limit - out->containerOffset, &out->gmm);
    if (c != VOP2_OK) return c;
    // This has to follow read_container, because the region's length comes from the G and D it has
    // just checked. Unlike the reserved regions, missing means fail the decode.
    out->adaptedMeans =
        region(blob, limit, out->meansOffset, pad8(4ull * out->gmm.numGaussians * out->gmm.dim));
    return out->adaptedMeans == nullptr ? VOP2_ERR_CONTAINER : VOP2_OK;
}

}  // namespace

extern "C" {

uint64_t Voiceprint2_gmm_container_size(uint32_t G, uint32_t D) {
    if (!dims_ok(G, D)) return 0;
    // A 16-byte header, two G x D matrices and three vectors of G. For G = 2, D = 3 that is 16 + 2
    // * 24 + 3 * 8 = 88.
    return 16 + 2 * pad8(4ull * G * D) + 3 * pad8(4ull * G);
}

uint64_t Voiceprint2_user_model_size(uint32_t G, uint32_t D) {
    if (!dims_ok(G, D)) return 0;
    // The constant is 52 field bytes + 16 container header bytes + 48 + 721600 for the two
    // reserved regions. The third G x D matrix holds the adapted means.
    return 721716ull + 3 * pad8(4ull * G * D) + 3 * pad8(4ull * G);
}

int32_t Voiceprint2_model_decode_header(const uint8_t* blob, Vop2BlobHeaderType* header) {
    return read_header(blob, kUnbounded, header, nullptr);
}
int32_t Voiceprint2_model_decode_header_n(const uint8_t* blob, uint64_t size, Vop2BlobHeaderType* header) {
    uint64_t limit = 0;
    // The limit itself is dropped. It is passed because a non-null pointer turns on the total size
    // check.
    return read_header(blob, size, header, &limit);
}
int32_t Voiceprint2_model_decode_gmm_container(const uint8_t* container, Vop2GmmContainerType* out) {
    // Just G and D are checked here, as a bare container declares no total size. The caller must
    // know that the whole container is present.
    return read_container(container, kUnbounded, out);
}
int32_t Voiceprint2_model_decode_gmm_container_n(const uint8_t* container, uint64_t size,
                                                 Vop2GmmContainerType* out) {
    return read_container(container, size, out);
}
int32_t Voiceprint2_model_decode_ubm(const uint8_t* blob, Vop2UbmType* out) { return decode_ubm(blob, kUnbounded, out); }
int32_t Voiceprint2_model_decode_ubm_n(const uint8_t* blob, uint64_t size, Vop2UbmType* out) {
    return decode_ubm(blob, size, out);
}
int32_t Voiceprint2_model_decode_imposter_feature(const uint8_t* blob, Vop2ImposterType* out) {
    return decode_imposter(blob, kUnbounded, out);
}
int32_t Voiceprint2_model_decode_imposter_feature_n(const uint8_t* blob, uint64_t size, Vop2ImposterType* out) {
    return decode_imposter(blob, size, out);
}
int32_t Voiceprint2_model_decode_user_model(const uint8_t* blob, Vop2UserModelType* out) {
    return decode_user(blob, kUnbounded, out);
}
int32_t Voiceprint2_model_decode_user_model_n(const uint8_t* blob, uint64_t size, Vop2UserModelType* out) {
    return decode_user(blob, size, out);
}

// Meant for two calls: a null buffer yields the byte count through size, then a second call with a
// float-aligned buffer of that size sets the pointers. The state keeps c and buffer by pointer, so
// both must outlive it, and the buffer holds no usable values until reinit fills it.
int32_t Voiceprint2_gmm_compute_init(Vop2GmmComputeDataType* st, const Vop2GmmContainerType* c, void* buffer,
                                     uint32_t* size) {
    if (st == nullptr || c == nullptr) return VOP2_ERR_NULL;
    if (!dims_ok(c->numGaussians, c->dim)) return VOP2_ERR_CONTAINER;
    const uint32_t G = c->numGaussians, D = c->dim;
    st->gmm = c;
    st->numGaussians = G;
    st->dim = D;
    if (buffer != nullptr) {
        float* f = static_cast<float*>(buffer);
        st->userK = f;
        // For G = 2, D = 3 the three parts start at floats 0, 2 and 8 and end at 14. That is 56
        // bytes, the same as 4 * 2 + 8 * 2 * 3 below.
        st->ubmMuIota = f + G;
        st->userMuIota = f + G + uint64_t(G) * D;
    } else {
        st->userK = st->ubmMuIota = st->userMuIota = nullptr;
    }
    if (size != nullptr) *size = 4 * G + 8 * G * D;
    return VOP2_OK;
}

// Must run after an init with a buffer and before scoring. It precomputes everything that does not
// depend on the frame.
int32_t Voiceprint2_gmm_compute_reinit(Vop2GmmComputeDataType* st, const void* adaptedMeans) {
    if (st == nullptr || st->gmm == nullptr || st->userK == nullptr) return VOP2_ERR_NULL;
    const Vop2GmmContainerType& c = *st->gmm;
    const uint64_t G = st->numGaussians, D = st->dim;
    for (uint64_t i = 0; i < G * D; ++i) st->ubmMuIota[i] = rd_f32(c.means, i) * rd_f32(c.invVars, i);
    // The user constants and products keep their earlier contents here, so after a null just which
    // == 0 gives meaningful scores.
    if (adaptedMeans == nullptr) return VOP2_OK;
    const uint8_t* m = static_cast<const uint8_t*>(adaptedMeans);
    for (uint64_t g = 0; g < G; ++g) {
        float k = 0.0f;
        for (uint64_t d = 0; d < D; ++d) {
            const float mu = rd_f32(m, g * D + d), iota = rd_f32(c.invVars, g * D + d);
            st->userMuIota[g * D + d] = mu * iota;
            k += mu * mu * iota;
        }
        // K = sum(mu * mu * iota) - 2 ln W - 2 ln C. With D = 1, mu = 2, iota = 0.5, W = 0.5 and C
        // = 1 it is 2 + 1.386 = 3.386. A zero weight gives +infinity, which scoring turns into
        // -infinity.
        st->userK[g] = k - 2.0f * logf(rd_f32(c.weights, g)) - 2.0f * logf(rd_f32(c.consts, g));
    }
    return VOP2_OK;
}

// Expands iota * (x - mu)^2 so that the mu * mu * iota part sits in the constant k. Continuing the
// numbers in reinit with x = 3: s = 4.5 - 6 = -1.5, k + s = 1.886, and the score is -0.943.
void Voiceprint2_gmm_compute_log_posterior_probabilities_one_frame(const Vop2GmmComputeDataType* st,
                                                                   const float* x, int32_t which, float* out) {
    if (st == nullptr || st->gmm == nullptr || st->userK == nullptr || x == nullptr || out == nullptr) return;
    const Vop2GmmContainerType& c = *st->gmm;
    const uint64_t G = st->numGaussians, D = st->dim;
    // Zero selects the UBM and any other value the user. The constant k below must switch on the
    // same test, or the two halves of the square would come from different models.
    const float* mi = which == 0 ? st->ubmMuIota : st->userMuIota;
    for (uint64_t g = 0; g < G; ++g) {
        float s = 0.0f;
        for (uint64_t d = 0; d < D; ++d)
            s += x[d] * x[d] * rd_f32(c.invVars, g * D + d) - 2.0f * x[d] * mi[g * D + d];
        const float k = which == 0 ? rd_f32(c.scoreConsts, g) : st->userK[g];
        out[g] = -0.5f * (k + s);
    }
}

void Voiceprint2_gmm_compute_log_posterior_probabilities(const Vop2GmmComputeDataType* st, float** frames,
                                                         int32_t, int32_t from, int32_t to, int32_t which,
                                                         float* out) {
    if (st == nullptr || frames == nullptr || out == nullptr) return;
    // A negative from is raised to 0, but to is not capped: frames and out must reach it. Rows of
    // out are indexed by the absolute frame t, not by t - from.
    for (int32_t t = std::max(from, 0); t < to; ++t)
        Voiceprint2_gmm_compute_log_posterior_probabilities_one_frame(st, frames[t], which,
                                                                      out + uint64_t(t) * st->numGaussians);
}

void Voiceprint2_gmm_sum_log_prob_one_frame(const Vop2GmmContainerType* c, const float* L, float* post,
                                            float* lse) {
    if (c == nullptr || L == nullptr) return;
    const uint32_t G = c->numGaussians;
    // The starting value is also a floor: when each score lies below -10000, m stays there and the
    // sum below may underflow to 0.
    float m = -10000.0f;
    for (uint32_t g = 0; g < G; ++g) m = std::max(m, L[g]);
    float s = 0.0f;
    // Subtracting the maximum keeps each exponent at or below 0, so expf can't overflow. For
    // scores -1000 and -1000 a direct expf would give 0; here s = 2, the total is about -999.31
    // and both posteriors are 0.5.
    for (uint32_t g = 0; g < G; ++g) s += expf(L[g] - m);
    // The small addend keeps logf off zero when each term underflowed.
    const float total = m + logf(s + 1.1920929e-7f);
    if (post != nullptr)
        for (uint32_t g = 0; g < G; ++g) post[g] = expf(L[g] - total);
    if (lse != nullptr) *lse = total;
}

void Voiceprint2_gmm_sum_log_prob(const Vop2GmmContainerType* c, const float* L, int32_t, int32_t from, int32_t to,
                                  float* post, float* lse) {
    if (c == nullptr || L == nullptr) return;
    const uint64_t G = c->numGaussians;
    for (int32_t t = std::max(from, 0); t < to; ++t)
        Voiceprint2_gmm_sum_log_prob_one_frame(c, L + t * G, post == nullptr ? nullptr : post + t * G,
                                               lse == nullptr ? nullptr : lse + t);
}

}  // extern "C"

namespace vop2 {

// Lays out header, fields, container, adapted means and the two reserved regions in that order,
// matching decode_user. The inputs must not overlap out, because out is cleared before they are
// copied.
int32_t write_user_model(const Vop2GmmContainerType& ubm, const float* weights, const float* means,
                         uint32_t numRecordings, uint8_t* out, uint64_t capacity) {
    const uint32_t G = ubm.numGaussians, D = ubm.dim;
    const uint64_t S = Voiceprint2_user_model_size(G, D);
    if (S == 0 || out == nullptr || capacity < S || weights == nullptr || means == nullptr)
        return VOP2_ERR_NOT_READY;
    const uint64_t gd = pad8(4ull * G * D), g = pad8(4ull * G);
    // A is where the adapted means start and R where they end. For G = 2, D = 3: A = 68 + 48 + 24
    // = 140 and R = 164. The large region starts at 212 and ends at 721812, which equals S.
    const uint64_t A = 68 + 2 * gd + 3 * g, R = A + gd;
    // Gives the padding and both reserved regions defined bytes, as nothing below writes them.
    memset(out, 0, S);
    // Seventeen words fill the first 68 bytes: four of header, nine user fields and four of
    // container header. S stays below 2^32 for accepted dimensions, so the casts lose nothing.
    const uint32_t head[] = {VOP2_MAGIC, VOP2_USER_MODEL_VERSION, uint32_t(S), 0, VOP2_TAG_USER,
                             uint32_t(kUserFieldsEnd), uint32_t(A), uint32_t(R), uint32_t(R), uint32_t(R + 48),
                             numRecordings, 0, 0, VOP2_TAG_GMM, G, D, 0};
    for (size_t i = 0; i < sizeof head / sizeof head[0]; ++i) wr_u32(out + 4 * i, head[i]);
    uint8_t* p = out + kUserFieldsEnd + 16;
    memcpy(p, ubm.means, 4ull * G * D);
    memcpy(p + gd, ubm.invVars, 4ull * G * D);
    memcpy(p + 2 * gd, ubm.consts, 4ull * G);
    // The adapted weights take the place of the UBM's. They and the means are native floats and go
    // through wr_f32, while the ubm arrays are already little-endian bytes and are copied as they
    // are.
    for (uint32_t i = 0; i < G; ++i) wr_f32(p + 2 * gd + g + 4ull * i, weights[i]);
    memcpy(p + 2 * gd + 2 * g, ubm.scoreConsts, 4ull * G);
    for (uint64_t i = 0; i < uint64_t(G) * D; ++i) wr_f32(out + A + 4 * i, means[i]);
    return VOP2_OK;
}

}  // namespace vop2
