/*
 * Maps pixel offsets from the plate centre between ideal and distorted positions, and keeps the
 * coefficient vectors in the shape those mappings read. Radial models are decoded from a packed
 * vector into a small struct and then scale the offset by a radius-dependent factor; polynomial
 * models evaluate a shift straight from the coefficient arrays. The packing order depends on the
 * model's flags, so the decoder, the coefficient count and the initialiser must agree on it.
 * Initialising and normalising finish by rebuilding or clearing the compact vector. Both mappings
 * leave the model untouched and can fall back to the compact vector when a set is absent.
 */
#include "skyfit/SkyFitDistortion.h"

#include <algorithm>
#include <cmath>

#include "skyfit/SkyFitAstrometry.h"

namespace ov {
namespace {

bool IsRadial(int32_t type)
{
    return type == kDistortionRadial3 || type == kDistortionRadial5;
}

bool IsPolynomial(int32_t type)
{
    // Relies on the three polynomial codes being consecutive; DistortionParamCount and
    // PolynomialDelta depend on their order too.
    return type >= kDistortionPoly3Radial && type <= kDistortionPoly3Radial5;
}

// The decoded radial parameters: centre (pixels), aspect, asymmetry
// amplitude and angle (radians), cubic and quintic coefficients.
struct RadialDecoded {
    double x0 = 0.5;
    double y0 = 0.5;
    double xy = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
};

// Walks the packed vector in the order centre x, centre y, aspect, a1, a2, k1, k2, skipping the
// groups that the flags switch off. Returns false when a required value is absent, and the callers
// then leave the offset alone.
bool DecodeRadialParams(const DistortionModel& model, bool forward, double hx, double hy, RadialDecoded& out)
{
    const std::vector<double>* values = forward ? &model.params_fwd_x : &model.params_rev_x;
    if (values->empty())
        values = &model.params;
    if (values->empty())
        return false;
    const std::vector<double>& v = *values;
    out = RadialDecoded{};
    // The oldest compact form held only k1 (and k2) around a fixed centre.
    if (values == &model.params && v.size() < 3) {
        out.k1 = v[0];
        if (model.type == kDistortionRadial5 && v.size() >= 2)
            out.k2 = v[1];
        return true;
    }
    // A half-size that is not positive becomes 1, so the wrap period below cannot be zero.
    const double hxp = hx > 0.0 ? hx : 1.0;
    const double hyp = hy > 0.0 ? hy : 1.0;
    std::size_t i = 0;
    if (!model.force_distortion_centre) {
        // Wrapped so that the centre always lies inside the image.
        if (v.size() < 2)
            return false;
        // The centre is stored as a fraction of the half-size. With hx 640 a stored 1.5 gives 960,
        // plus 640 is 1600, wrapped by 1280 is 320, minus 640 is -320; the result lies in [-hx,
        // hx).
        out.x0 = WrapTo(v[0] * hxp + hxp, 2.0 * hxp) - hxp;
        out.y0 = WrapTo(v[1] * hyp + hyp, 2.0 * hyp) - hyp;
        i = 2;
    }
    if (!model.equal_aspect) {
        if (i >= v.size())
            return false;
        out.xy = v[i++];
    }
    if (model.asymmetry_corr) {
        if (i + 1 >= v.size())
            return false;
        out.a1 = v[i++];
        // The angle is stored as a fraction of a turn: 0.25 becomes pi/2 and -0.25 becomes 3pi/2.
        out.a2 = WrapTo(kTwoPi * v[i++], kTwoPi);
    }
    if (i >= v.size())
        return false;
    out.k1 = v[i++];
    // A missing quintic term is tolerated and stays 0, unlike a missing k1, which fails the
    // decode.
    if (model.type == kDistortionRadial5 && i < v.size())
        out.k2 = v[i];
    return true;
}

// Relative radial correction s = k1 u^2 + k2 u^4, written as the stored
// models have always computed it.
double RadialScale(const RadialDecoded& d, double u)
{
    // Avoids dividing by zero at the centre, where the correction tends to 0 anyway.
    if (std::fabs(u) < 1e-12)
        return 0.0;
    const double u3 = u * u * u;
    return (u + d.k1 * u3 + d.k2 * u3 * u * u) / u - 1.0;
}

// Takes an ideal offset to the distorted one: the radial shrink comes first, then the aspect
// division on y, and the centre is added last. RemoveRadial undoes these steps in the opposite
// order.
void ApplyRadial(const RadialDecoded& d, double norm, double& x, double& y)
{
    const double r = std::sqrt(x * x + y * y);
    // The asymmetry terms tilt the radius along the direction a2 before it is normalised. Both
    // axes are divided by the horizontal half-size: with hx 640, a1 0 and r 320, u is 0.5, so k1 =
    // 0.1 gives s = 0.025 and x = 320 becomes 312 before the centre is added.
    const double u = (r + d.a1 * y * std::cos(d.a2) - d.a1 * x * std::sin(d.a2)) / norm;
    const double s = RadialScale(d, u);
    const double nx = x * (1.0 - s) + d.x0;
    const double ny = y * (1.0 - s) / (1.0 + d.xy) + d.y0;
    x = nx;
    y = ny;
}

void RemoveRadial(const RadialDecoded& d, double norm, double& x, double& y)
{
    const double dx = x - d.x0;
    // The centre and aspect must go before the radius is taken, because the coefficients describe
    // distances from the distortion centre with equal axes.
    const double dy = (y - d.y0) * (1.0 + d.xy);
    const double r = std::sqrt(dx * dx + dy * dy);
    const double u = (r + d.a1 * dy * std::cos(d.a2) - d.a1 * dx * std::sin(d.a2)) / norm;
    const double s = RadialScale(d, u);
    // The factor is 1 + s here against 1 - s in ApplyRadial, with u measured on the distorted
    // side. The two are not exact inverses for the same coefficients, which is why each direction
    // has its own set.
    x = dx * (1.0 + s);
    y = dy * (1.0 + s);
}

// The polynomial shift of one offset; c is the x set, d the y set, each at
// least as long as the type needs.
void PolynomialDelta(int32_t type, const double* c, const double* d, double x, double y, double& deltaX, double& deltaY)
{
    // The first coefficient of each set does double duty: it is the constant shift and also the
    // centre from which r is measured. The other terms use the raw x and y.
    const double ex = x - c[0];
    const double ey = y - d[0];
    const double r = std::sqrt(ex * ex + ey * ey);
    const double x2 = x * x, y2 = y * y, xy = x * y;
    deltaX = c[0] + c[1] * x + c[2] * y + c[3] * x2 + c[4] * xy + c[5] * y2 + c[6] * x2 * x + c[7] * x2 * y +
             c[8] * x * y2 + c[9] * y2 * y + c[10] * x * r + c[11] * y * r;
    // The last two terms swap their roles against the x set: d[10] multiplies y and d[11]
    // multiplies x, so index 10 is the radial term along the axis's own coordinate in both sets.
    deltaY = d[0] + d[1] * x + d[2] * y + d[3] * x2 + d[4] * xy + d[5] * y2 + d[6] * x2 * x + d[7] * x2 * y +
             d[8] * x * y2 + d[9] * y2 * y + d[10] * y * r + d[11] * x * r;
    // Higher types add to the lower ones: r^3 reads index 12 and r^5 index 13, hence the 12, 13 or
    // 14 coefficients per set.
    if (type >= kDistortionPoly3Radial3) {
        const double r3 = r * r * r;
        deltaX += c[12] * x * r3;
        deltaY += d[12] * y * r3;
        if (type == kDistortionPoly3Radial5) {
            deltaX += c[13] * x * r3 * r * r;
            deltaY += d[13] * y * r3 * r * r;
        }
    }
}

// The coefficient sets ApplyDistortion uses for a polynomial model: the
// reverse set, else the compact vector; false when neither is complete.
bool PolynomialReverseSet(const DistortionModel& model, std::size_t n, const double*& c, const double*& d)
{
    if (model.params_rev_x.size() >= n && model.params_rev_y.size() >= n) {
        c = model.params_rev_x.data();
        d = model.params_rev_y.data();
        return true;
    }
    if (model.params.size() >= 2 * n) {
        c = model.params.data();
        d = model.params.data() + n;
        return true;
    }
    return false;
}

// Rebuilds `params` from the reverse set, or from the forward one where the reverse is empty.
// Polynomials store n x values followed by n y values; if either set is shorter than n, `params`
// stays empty. The old contents are dropped first, so a caller must already have copied what it
// needs from them.
void SyncLegacyCompactParams(DistortionModel& model)
{
    model.params.clear();
    if (IsPolynomial(model.type)) {
        const std::size_t n = DistortionParamCount(model);
        const auto& xs = model.params_rev_x.empty() ? model.params_fwd_x : model.params_rev_x;
        const auto& ys = model.params_rev_y.empty() ? model.params_fwd_y : model.params_rev_y;
        if (xs.size() >= n && ys.size() >= n) {
            model.params.assign(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(n));
            model.params.insert(model.params.end(), ys.begin(), ys.begin() + static_cast<std::ptrdiff_t>(n));
        }
    } else if (IsRadial(model.type)) {
        model.params = model.params_rev_x.empty() ? model.params_fwd_x : model.params_rev_x;
    }
}

void ClearAll(DistortionModel& model)
{
    model.params.clear();
    model.params_fwd_x.clear();
    model.params_fwd_y.clear();
    model.params_rev_x.clear();
    model.params_rev_y.clear();
}

// A polynomial model as normalising a compact one leaves it: no forward set,
// and `params` holding exactly the reverse set. Normalising it again keeps
// the forward set empty, so normalisation is idempotent and the model keeps
// its fingerprint.
bool IsNormalizedCompactPolynomial(const DistortionModel& model, std::size_t n)
{
    if (!model.params_fwd_x.empty() || !model.params_fwd_y.empty())
        return false;
    // The lengths are checked before the comparison, since std::equal reads n values from each
    // reverse set without knowing where it ends.
    if (model.params_rev_x.size() != n || model.params_rev_y.size() != n || model.params.size() != 2 * n)
        return false;
    const auto mid = model.params.begin() + static_cast<std::ptrdiff_t>(n);
    return std::equal(model.params.begin(), mid, model.params_rev_x.begin()) &&
           std::equal(mid, model.params.end(), model.params_rev_y.begin());
}

}  // namespace

const char* DistortionTypeName(int32_t type)
{
    switch (type) {
        case kDistortionRadial3:
            return "radial3";
        case kDistortionRadial5:
            return "radial5";
        case kDistortionPoly3Radial:
            return "poly3+radial";
        case kDistortionPoly3Radial3:
            return "poly3+radial3";
        case kDistortionPoly3Radial5:
            return "poly3+radial5";
        default:
            return "pointing_only";
    }
}

std::size_t DistortionParamCount(const DistortionModel& model)
{
    if (IsPolynomial(model.type))
        return static_cast<std::size_t>(12 + (model.type - kDistortionPoly3Radial));
    if (!IsRadial(model.type))
        return 0;
    // Six values for the cubic model (centre x and y, aspect, a1, a2, k1) and seven with k2, less
    // what the flags remove. With the default flags radial3 needs 6 - 1 - 2 = 3: the centre and
    // k1.
    std::size_t n = model.type == kDistortionRadial3 ? 6 : 7;
    if (model.force_distortion_centre)
        n -= 2;
    if (model.equal_aspect && n != 0)
        n -= 1;
    if (!model.asymmetry_corr && n >= 2)
        n -= 2;
    return n;
}

void InitializeDistortionModel(DistortionModel& model, double hx, double hy, bool keepCentre)
{
    if (model.type == kDistortionPointingOnly) {
        ClearAll(model);
        return;
    }
    // Copied before ClearAll empties the vectors, because the kept centre is read from these
    // copies.
    const std::vector<double> oldFwdX = model.params_fwd_x, oldFwdY = model.params_fwd_y;
    const std::vector<double> oldRevX = model.params_rev_x, oldRevY = model.params_rev_y;
    ClearAll(model);
    const std::size_t n = DistortionParamCount(model);
    if (IsPolynomial(model.type)) {
        model.params_fwd_x.assign(n, 0.0);
        model.params_fwd_y.assign(n, 0.0);
        model.params_rev_x.assign(n, 0.0);
        model.params_rev_y.assign(n, 0.0);
        // A constant of 0.5 shifts by half a pixel. RemoveDistortion adds it and ApplyDistortion
        // subtracts it, so with the remaining terms at zero the two directions cancel.
        double fx = 0.5, fy = 0.5;
        if (keepCentre) {
            fx = oldFwdX.empty() ? 0.5 : oldFwdX[0];
            fy = oldFwdY.empty() ? 0.5 : oldFwdY[0];
        }
        model.params_fwd_x[0] = fx;
        model.params_fwd_y[0] = fy;
        // The reverse set keeps its own old constant if it had one; otherwise it follows the
        // forward constant so that both directions agree.
        model.params_rev_x[0] = keepCentre && !oldRevX.empty() ? oldRevX[0] : fx;
        model.params_rev_y[0] = keepCentre && !oldRevY.empty() ? oldRevY[0] : fy;
    } else if (IsRadial(model.type)) {
        model.params_fwd_x.assign(n, 0.0);
        model.params_rev_x.assign(n, 0.0);
        if (n >= 2 && !model.force_distortion_centre) {
            // The centre starts half a pixel off the plate centre.
            double x0n = hx > 0.0 ? 0.5 / hx : 0.5;
            double y0n = hy > 0.0 ? 0.5 / hy : 0.5;
            if (keepCentre && oldFwdX.size() >= 2) {
                x0n = oldFwdX[0];
                y0n = oldFwdX[1];
            }
            model.params_fwd_x[0] = x0n;
            model.params_fwd_x[1] = y0n;
            const bool keepRev = keepCentre && oldRevX.size() >= 2;
            model.params_rev_x[0] = keepRev ? oldRevX[0] : x0n;
            model.params_rev_x[1] = keepRev ? oldRevX[1] : y0n;
        }
    }
    SyncLegacyCompactParams(model);
}

// Copies what can be recovered first, then fits the lengths, then rebuilds `params`. A model with
// nothing to recover is handed to InitializeDistortionModel.
void NormalizeDistortionModel(DistortionModel& model, double hx, double hy)
{
    if (model.type == kDistortionPointingOnly) {
        ClearAll(model);
        return;
    }
    if (IsPolynomial(model.type)) {
        const std::size_t n = DistortionParamCount(model);
        const bool noVectors = model.params_fwd_x.empty() && model.params_fwd_y.empty() && model.params_rev_x.empty() &&
                               model.params_rev_y.empty();
        // A compact-only polynomial fills the reverse set alone. The forward set stays empty on
        // purpose, which makes RemoveDistortion invert the reverse mapping numerically.
        if (noVectors && model.params.size() >= 2 * n) {
            const auto mid = model.params.begin() + static_cast<std::ptrdiff_t>(n);
            model.params_rev_x.assign(model.params.begin(), mid);
            model.params_rev_y.assign(mid, mid + static_cast<std::ptrdiff_t>(n));
        } else if (!IsNormalizedCompactPolynomial(model, n)) {
            // Per axis, an empty set is copied from its partner.
            if (model.params_fwd_x.empty())
                model.params_fwd_x = model.params_rev_x;
            if (model.params_fwd_y.empty())
                model.params_fwd_y = model.params_rev_y;
            if (model.params_rev_x.empty())
                model.params_rev_x = model.params_fwd_x;
            if (model.params_rev_y.empty())
                model.params_rev_y = model.params_fwd_y;
        }
        // Still empty after the copying means that an axis has no coefficients in either
        // direction, so the model restarts as neutral, keeping the constants it has.
        if (model.params_rev_x.empty() || model.params_rev_y.empty()) {
            InitializeDistortionModel(model, hx, hy, true);
            return;
        }
        // Short sets are padded with zero terms, which add nothing, and surplus values are cut
        // off.
        model.params_rev_x.resize(n, 0.0);
        model.params_rev_y.resize(n, 0.0);
        // An empty forward set must remain empty; padding it with zeros would make
        // RemoveDistortion treat it as a real, neutral mapping.
        if (!model.params_fwd_x.empty())
            model.params_fwd_x.resize(n, 0.0);
        if (!model.params_fwd_y.empty())
            model.params_fwd_y.resize(n, 0.0);
    } else if (IsRadial(model.type)) {
        if (model.params_fwd_x.empty() && model.params_rev_x.empty() && !model.params.empty()) {
            model.params_fwd_x = model.params;
            model.params_rev_x = model.params;
            // Two values or fewer are the oldest form: k1 (and k2) only.
            if (model.params.size() <= 2) {
                // These flags make the coefficient count 1 for radial3 and 2 for radial5, matching
                // what is stored, and make the decoder read the first value as k1 instead of as a
                // centre.
                model.equal_aspect = true;
                model.force_distortion_centre = true;
                model.asymmetry_corr = false;
            }
        }
        // Counted after the flags may have changed; an earlier count would pad the oldest form to
        // the wrong length.
        const std::size_t n = DistortionParamCount(model);
        if (model.params_fwd_x.empty())
            model.params_fwd_x = model.params_rev_x;
        if (model.params_rev_x.empty())
            model.params_rev_x = model.params_fwd_x;
        if (model.params_fwd_x.empty() || model.params_rev_x.empty()) {
            InitializeDistortionModel(model, hx, hy, true);
            return;
        }
        model.params_fwd_x.resize(n, 0.0);
        model.params_rev_x.resize(n, 0.0);
        model.params_fwd_y.clear();
        model.params_rev_y.clear();
    }
    SyncLegacyCompactParams(model);
}

void ApplyDistortion(const DistortionModel& model, double hx, double hy, double& x, double& y)
{
    if (IsRadial(model.type)) {
        RadialDecoded d;
        if (DecodeRadialParams(model, false, hx, hy, d))
            ApplyRadial(d, hx > 0.0 ? hx : 1.0, x, y);
        return;
    }
    if (!IsPolynomial(model.type))
        return;
    const std::size_t n = DistortionParamCount(model);
    const double *c = nullptr, *d = nullptr;
    if (!PolynomialReverseSet(model, n, c, d))
        return;
    double deltaX = 0.0, deltaY = 0.0;
    PolynomialDelta(model.type, c, d, x, y, deltaX, deltaY);
    x -= deltaX;
    y -= deltaY;
}

// Uses the forward set directly if it is complete; a polynomial without one is inverted by
// iterating ApplyDistortion.
void RemoveDistortion(const DistortionModel& model, double hx, double hy, double& x, double& y)
{
    if (IsRadial(model.type)) {
        RadialDecoded d;
        if (DecodeRadialParams(model, true, hx, hy, d))
            RemoveRadial(d, hx > 0.0 ? hx : 1.0, x, y);
        return;
    }
    if (!IsPolynomial(model.type))
        return;
    const std::size_t n = DistortionParamCount(model);
    if (model.params_fwd_x.size() >= n && model.params_fwd_y.size() >= n) {
        double deltaX = 0.0, deltaY = 0.0;
        PolynomialDelta(model.type, model.params_fwd_x.data(), model.params_fwd_y.data(), x, y, deltaX, deltaY);
        x += deltaX;
        y += deltaY;
        return;
    }
    // Without a forward set, invert the reverse mapping by fixed-point
    // iteration (whatever set ApplyDistortion uses).
    const double *c = nullptr, *d = nullptr;
    if (!PolynomialReverseSet(model, n, c, d))
        return;
    const double mx = x, my = y;
    double ex = mx, ey = my;
    // Each round distorts the current estimate and adds the remaining error to it. If the only
    // non-zero coefficient is c[1] = 0.01, a measured x of 99 goes to 99.99, 99.9999 and
    // 99.999999, where the last error, 0.000099, ends the loop. After 12 rounds the latest
    // estimate is taken as it stands.
    for (int i = 0; i < 12; ++i) {
        double ax = ex, ay = ey;
        ApplyDistortion(model, hx, hy, ax, ay);
        const double rx = mx - ax, ry = my - ay;
        ex += rx;
        ey += ry;
        if (std::fabs(rx) + std::fabs(ry) < 1e-4)
            break;
    }
    x = ex;
    y = ey;
}

}  // namespace ov
