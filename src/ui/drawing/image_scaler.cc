#include "ui/drawing/image_scaler.h"

#include "lib/pool.h"

namespace {

constinit UINT32 gScaleMethod = kDUScaleAutomatic;

typedef INT64 Fix;  // 16.16 in 64 bits, so that products of positions and sizes never overflow
constexpr Fix kOne = 1 << 16;
constexpr Fix kEpsilon = 8;

Fix Mul(Fix a, Fix b) { return (a * b) >> 16; }
Fix Abs(Fix a) { return a < 0 ? -a : a; }

Fix Kernel(UINT32 method, Fix x) {
  Fix ax = Abs(x);
  Fix x2 = Mul(ax, ax), x3 = Mul(x2, ax);
  switch (method) {
    case kDUScaleBox:
      return ax <= kOne / 2 ? kOne : 0;
    case kDUScaleTriangle:
      return ax < kOne ? kOne - ax : 0;
    case kDUScaleQuadratic:
      if (ax < kOne / 2) return 3 * kOne / 4 - x2;
      if (ax < 3 * kOne / 2) {
        Fix d = ax - 3 * kOne / 2;
        return Mul(d, d) / 2;
      }
      return 0;
    case kDUScaleBSpline:
      if (ax < kOne) return x3 / 2 - x2 + 2 * kOne / 3;
      if (ax < 2 * kOne) {
        Fix d = 2 * kOne - ax;
        return Mul(Mul(d, d), d) / 6;
      }
      return 0;
    case kDUScaleCatmullRom:
      if (ax < kOne) return 3 * x3 / 2 - 5 * x2 / 2 + kOne;
      if (ax < 2 * kOne) return -x3 / 2 + 5 * x2 / 2 - 4 * ax + 2 * kOne;
      return 0;
    case kDUScaleMitchell:
      if (ax < kOne) return 7 * x3 / 6 - 2 * x2 + 8 * kOne / 9;
      if (ax < 2 * kOne) return -7 * x3 / 18 + 2 * x2 - 10 * ax / 3 + 16 * kOne / 9;
      return 0;
  }
  return 0;
}

Fix Support(UINT32 method) {
  switch (method) {
    case kDUScaleBox: return kOne / 2;
    case kDUScaleTriangle: return kOne;
    case kDUScaleQuadratic: return 3 * kOne / 2;
    default: return 2 * kOne;
  }
}

// The contributions of source pixels to each output pixel along one axis: taps per output, each a source
// index and a 16.16 weight, the weights of one output summing to one.
struct AxisWeights {
  INT32 taps;
  INT32 *first;   // per output: the first source index
  INT32 *count;   // per output: taps used
  INT32 *weights; // outputs x taps
};

VOID FreeAxis(AxisWeights *w) {
  FreePoolIfAny(w->first);
  FreePoolIfAny(w->count);
  FreePoolIfAny(w->weights);
}

EFI_STATUS BuildAxis(UINT32 method, INT32 src, INT32 dst, AxisWeights *w) {
  *w = {};
  Fix scale = (static_cast<Fix>(dst) << 16) / src;
  if (scale > kOne) scale = kOne;
  Fix support = (Support(method) << 16) / scale;
  w->taps = static_cast<INT32>((2 * support) >> 16) + 3;
  w->first = static_cast<INT32 *>(AllocatePoolUntracked(sizeof(INT32) * static_cast<UINTN>(dst)));
  w->count = static_cast<INT32 *>(AllocatePoolUntracked(sizeof(INT32) * static_cast<UINTN>(dst)));
  w->weights = static_cast<INT32 *>(AllocatePoolUntracked(sizeof(INT32) * static_cast<UINTN>(dst) * static_cast<UINTN>(w->taps)));
  if (!w->first || !w->count || !w->weights) {
    FreeAxis(w);
    return EFI_OUT_OF_RESOURCES;
  }
  Fix limit = (static_cast<Fix>(src) << 16) - kEpsilon;
  for (INT32 i = 0; i < dst; i++) {
    Fix centre = ((2 * static_cast<Fix>(i) + 1) * static_cast<Fix>(src) << 16) / (2 * static_cast<Fix>(dst));
    Fix lo = centre - support - kEpsilon, hi = centre + support + kEpsilon;
    if (lo < 0) lo = 0;
    if (hi > limit) hi = limit;
    INT32 j0 = static_cast<INT32>(lo >> 16), j1 = static_cast<INT32>(hi >> 16);
    INT32 *row = w->weights + static_cast<UINTN>(i) * static_cast<UINTN>(w->taps);
    INT32 n = 0;
    Fix sum = 0;
    for (INT32 j = j0; j <= j1 && n < w->taps; j++) {
      Fix g = static_cast<Fix>(j) << 16, h = g + kOne;
      if (g < lo) g = lo;
      if (h > hi) h = hi;
      Fix weight = h > g ? Mul(Kernel(method, Mul(scale, (g + h) / 2 - centre)), h - g) : 0;
      row[n++] = static_cast<INT32>(weight);
      sum += weight;
    }
    if (sum == 0) {
      FreeAxis(w);
      return EFI_ABORTED;
    }
    if (sum != kOne)
      for (INT32 k = 0; k < n; k++) row[k] = static_cast<INT32>((static_cast<Fix>(row[k]) << 16) / sum);
    w->first[i] = j0;
    w->count[i] = n;
  }
  return EFI_SUCCESS;
}

UINT8 ToByte(Fix value) {
  // value is a 16.16 fraction of full scale; x 255, rounded to nearest.
  Fix v = (value * 255 + kOne / 2) >> 16;
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<UINT8>(v);
}

EFI_STATUS ScaleNearest(DUPixel *dst, const DUPixel *src, DUSize s, DUSize d) {
  for (INT32 y = 0; y < d.height; y++) {
    INT32 sy = static_cast<INT32>(static_cast<INT64>(y) * s.height / d.height);
    for (INT32 x = 0; x < d.width; x++) {
      INT32 sx = static_cast<INT32>(static_cast<INT64>(x) * s.width / d.width);
      dst[static_cast<UINTN>(y) * d.width + x] = src[static_cast<UINTN>(sy) * s.width + sx];
    }
  }
  return EFI_SUCCESS;
}

// Four 16.16 channels per pixel between the passes: opacity-weighted blue, green, red, and transparency.
struct Channels {
  INT32 c[4];
};

EFI_STATUS ScaleFiltered(DUPixel *dst, const DUPixel *src, DUSize s, DUSize d, UINT32 method) {
  AxisWeights wx, wy;
  EFI_STATUS status = BuildAxis(method, s.width, d.width, &wx);
  if (EFI_ERROR(status)) return status;
  status = BuildAxis(method, s.height, d.height, &wy);
  if (EFI_ERROR(status)) {
    FreeAxis(&wx);
    return status;
  }
  Channels *mid = static_cast<Channels *>(
      AllocatePoolUntracked(sizeof(Channels) * static_cast<UINTN>(d.width) * static_cast<UINTN>(s.height)));
  if (!mid) {
    FreeAxis(&wx);
    FreeAxis(&wy);
    return EFI_OUT_OF_RESOURCES;
  }
  // Columns first: each source pixel's channels as fractions of 255, colours times the pixel's opacity.
  for (INT32 y = 0; y < s.height; y++) {
    const DUPixel *in = src + static_cast<UINTN>(y) * s.width;
    Channels *out = mid + static_cast<UINTN>(y) * d.width;
    for (INT32 x = 0; x < d.width; x++) {
      const INT32 *w = wx.weights + static_cast<UINTN>(x) * wx.taps;
      const DUPixel *p = in + wx.first[x];
      INT64 b = 0, g = 0, r = 0, t = 0;
      for (INT32 k = 0; k < wx.count[x]; k++) {
        INT64 weight = w[k];
        INT64 opacity = 255 - p[k].transparency;
        b += weight * p[k].blue * opacity;
        g += weight * p[k].green * opacity;
        r += weight * p[k].red * opacity;
        t += weight * p[k].transparency * 255;
      }
      // Sums are weight (16.16) x value x 255 x 255 / 65025: back to a 16.16 fraction.
      out[x].c[0] = static_cast<INT32>(b / 65025);
      out[x].c[1] = static_cast<INT32>(g / 65025);
      out[x].c[2] = static_cast<INT32>(r / 65025);
      out[x].c[3] = static_cast<INT32>(t / 65025);
    }
  }
  for (INT32 y = 0; y < d.height; y++) {
    const INT32 *w = wy.weights + static_cast<UINTN>(y) * wy.taps;
    DUPixel *out = dst + static_cast<UINTN>(y) * d.width;
    for (INT32 x = 0; x < d.width; x++) {
      INT64 acc[4] = {0, 0, 0, 0};
      for (INT32 k = 0; k < wy.count[y]; k++) {
        const Channels &m = mid[static_cast<UINTN>(wy.first[y] + k) * d.width + x];
        for (int c = 0; c < 4; c++) acc[c] += static_cast<INT64>(w[k]) * m.c[c];
      }
      out[x].blue = ToByte(acc[0] >> 16);
      out[x].green = ToByte(acc[1] >> 16);
      out[x].red = ToByte(acc[2] >> 16);
      out[x].transparency = ToByte(acc[3] >> 16);
    }
  }
  FreePoolIfAny(mid);
  FreeAxis(&wx);
  FreeAxis(&wy);
  return EFI_SUCCESS;
}

}  // namespace

VOID DUSetScaleMethod(UINT32 method) { gScaleMethod = method > kDUScaleMitchell ? kDUScaleAutomatic : method; }
UINT32 DUGetScaleMethod() { return gScaleMethod; }

UINT32 DUScaleMethodFor(DUSize s, DUSize d) {
  if (gScaleMethod != kDUScaleAutomatic) return gScaleMethod;
  return (d.width > s.width || d.height > s.height) ? kDUScaleCatmullRom : kDUScaleBox;
}

EFI_STATUS DUScaleImageWithMethod(DUPixel *dst, const DUPixel *src, DUSize srcSize, DUSize dstSize, UINT32 method) {
  if (!dst || !src || srcSize.width <= 0 || srcSize.height <= 0 || dstSize.width <= 0 || dstSize.height <= 0)
    return EFI_INVALID_PARAMETER;
  if (method == kDUScaleAutomatic || method > kDUScaleMitchell)
    method = (dstSize.width > srcSize.width || dstSize.height > srcSize.height) ? kDUScaleCatmullRom : kDUScaleBox;
  if (method == kDUScaleNearest) return ScaleNearest(dst, src, srcSize, dstSize);
  return ScaleFiltered(dst, src, srcSize, dstSize, method);
}

EFI_STATUS DUScaleImage(DUPixel *dst, const DUPixel *src, DUSize srcSize, DUSize dstSize) {
  return DUScaleImageWithMethod(dst, src, srcSize, dstSize, DUScaleMethodFor(srcSize, dstSize));
}
