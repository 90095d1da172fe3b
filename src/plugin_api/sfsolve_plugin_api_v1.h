/*
 * Plate-solver plug-ins (category "skyfit_solver", files "sfsolve_*.so"):
 * fit a camera's plate model from matched stars. Table `SfsolvePluginApiV1`,
 * 96 bytes, and the flat wire records its slots take. The host writes every
 * reserved byte as zero; a boolean byte it reads back is true when not zero.
 */
#ifndef ORVANTA_SFSOLVE_PLUGIN_API_V1_H
#define ORVANTA_SFSOLVE_PLUGIN_API_V1_H

#include "plugin_api_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque per-instance context, made only by `create`, freed only by `destroy`. */
typedef struct SfsolvePluginCtx SfsolvePluginCtx;

/* Capacities of the distortion record's fixed arrays. */
#define SFSOLVE_MAX_PARAMS 32
#define SFSOLVE_MAX_DIR_PARAMS 16

/* One detected star, 88 bytes. */
typedef struct SfsolveStarObs {
    int32_t id; /* observation identity, referenced by matches */
    int32_t reserved0;
    double x;       /* refined centroid x, pixels */
    double y;       /* refined centroid y */
    double raw_x;   /* position before refinement, x */
    double raw_y;   /* position before refinement, y */
    double flux;    /* background-subtracted flux */
    double peak;    /* peak value */
    double fwhm;    /* full width at half maximum, pixels */
    double snr;     /* signal-to-noise ratio */
    uint8_t manual; /* non-zero: placed by hand */
    uint8_t locked; /* non-zero: locked */
    uint8_t reserved1[2];
    float quality;    /* quality score */
    double magnitude; /* instrumental magnitude (99 when none) */
} SfsolveStarObs;

/* One catalogue star without its name, 40 bytes. */
typedef struct SfsolveCatalogStar {
    int32_t id; /* catalogue number, referenced by matches */
    int32_t reserved0;
    double ra_rad;  /* right ascension J2000, radians */
    double dec_rad; /* declination J2000, radians */
    float vmag;     /* V magnitude */
    float bv;       /* B-V colour index (99 = none) */
    uint32_t color; /* 24-bit display colour 0xRRGGBB */
    int32_t reserved1;
} SfsolveCatalogStar;

/*
 * One observation-to-catalogue pairing, 32 bytes: the host's match record
 * copied unchanged, so the three values hold its weight, its residual in
 * pixels and its residual in arcseconds.
 */
typedef struct SfsolveMatch {
    int32_t obs_id;     /* the id of a SfsolveStarObs */
    int32_t catalog_id; /* the id of a SfsolveCatalogStar */
    double distance;    /* match weight */
    double value_a;     /* residual, pixels */
    double value_b;     /* residual, arcseconds */
} SfsolveMatch;

/* Residual of match i, 32 bytes. */
typedef struct SfsolveResidual {
    double dx;     /* pixels */
    double dy;     /* pixels */
    double px;     /* length of (dx, dy), pixels */
    double arcsec; /* residual on the sky, arcseconds */
} SfsolveResidual;

/* Observing site and time, 32 bytes. */
typedef struct SfsolveProjection {
    double latitude_rad;
    double longitude_rad;
    double jd;          /* Julian date; 0 or less when unknown */
    uint8_t refraction; /* non-zero: apparent positions include refraction */
    uint8_t reserved[7];
} SfsolveProjection;

/* Distortion model with fixed arrays, 816 bytes. Entries beyond a count are 0;
 * a count of 0 or less means an empty list. */
typedef struct SfsolveDistortionModel {
    int32_t type;        /* distortion model type code */
    int32_t param_count; /* valid entries of params, at most 32 */
    double params[SFSOLVE_MAX_PARAMS];
    int32_t fwd_x_count; /* at most 16 */
    int32_t reserved0;
    double params_fwd_x[SFSOLVE_MAX_DIR_PARAMS];
    int32_t fwd_y_count;
    int32_t reserved1;
    double params_fwd_y[SFSOLVE_MAX_DIR_PARAMS];
    int32_t rev_x_count;
    int32_t reserved2;
    double params_rev_x[SFSOLVE_MAX_DIR_PARAMS];
    int32_t rev_y_count;
    int32_t reserved3;
    double params_rev_y[SFSOLVE_MAX_DIR_PARAMS];
    uint8_t equal_aspect;
    uint8_t force_distortion_centre;
    uint8_t asymmetry_corr;
    uint8_t reserved4[5];
} SfsolveDistortionModel;

/* Plate pointing model, distortion model and fit and photometry results,
 * 992 bytes. The host zeroes it and fills it from its current solution
 * before each call; after a successful fit it takes the whole record back. */
typedef struct SfsolveSolution {
    double ra0_rad;  /* right ascension of the reference direction */
    double dec0_rad; /* declination of the reference direction */
    double roll_rad;
    double scale_x;
    double scale_y;
    double ref_time_unix; /* reference time, Unix seconds */
    double pos_angle_ref_rad;
    double rotation_from_horiz_rad;
    double az_center_rad;
    double alt_center_rad;
    double hour_angle_ref_rad;
    double f_scale_px_per_deg;
    SfsolveDistortionModel distortion;
    double rms_px;
    double rms_arcsec;
    int32_t inliers; /* matches used by the fit */
    int32_t total;   /* matches offered */
    uint8_t converged;
    uint8_t reserved0[7];
    double mag_lev; /* photometric zero point */
    double vignetting_coeff;
    double mag_lev_stddev;
    double gamma_est;
    double color_term;
    uint8_t photom_valid;
    uint8_t reserved1[7];
} SfsolveSolution;

/* Arguments shared by solve_pointing, solve_distortion and
 * solve_pointing_fixed_scale: observations, catalogue stars and matches with
 * their counts (arrays may be null when the count is 0), the image centre
 * (half the width and height), the site, and the solution (in: start; out:
 * the fit). */
typedef PluginStatus (*SfsolveFitFn)(SfsolvePluginCtx* ctx, const SfsolveStarObs* obs, uint32_t obs_count,
                                     const SfsolveCatalogStar* stars, uint32_t star_count, const SfsolveMatch* matches,
                                     uint32_t match_count, double center_x, double center_y,
                                     const SfsolveProjection* projection, SfsolveSolution* solution);

/*
 * The contract every solver keeps, which the host's checks and reports rely on:
 *   1. The residual of match i is catalogue minus observation: the solution
 *      carried to the projection's time for a camera fixed in altitude and
 *      azimuth, the catalogue star projected with the refraction the
 *      projection asks for, then distorted (reverse set) about the centre;
 *      dx, dy are that position minus the observation's x, y;
 *      px = hypot(dx, dy); arcsec = (scale_x + scale_y) / 2 * px.
 *   2. compute_residuals receives solutions in their stored form (pointing at
 *      its reference time) and carries them to the projection's time itself.
 *   3. solve_pointing_fixed_scale receives and returns the pointing as seen at
 *      the projection's time: it projects trial pointings directly and never
 *      carries them again.
 *
 * Slots after the context argument:
 *   configure          the solver's option document; the host solves only
 *                      after it returned Ok.
 *   solve_pointing, solve_distortion
 *                      fit from the solution passed in into the same record.
 *   compute_residuals  evaluates a solution: one residual per match, in match
 *                      order, into an array of `capacity` records (the match
 *                      count); sets *count, which must lie in 0..capacity.
 *   solve_photometry   may update the observations' magnitudes and the
 *                      solution's photometric fields.
 *   get_options        (optional) ignored when api_minor is 0.
 *   solve_pointing_fixed_scale
 *                      (optional, minor 2) like solve_pointing, but returns
 *                      scale_x, scale_y, f_scale_px_per_deg, ref_time_unix and
 *                      the whole distortion block exactly as received. Used
 *                      only when api_minor >= 2 and struct_size >= 96.
 */
typedef struct SfsolvePluginApiV1 {
    uint32_t struct_size;
    uint32_t api_minor;
    void (*set_log)(PluginLogCallback callback, void* user);                   /* 8 */
    PluginStatus (*create)(SfsolvePluginCtx** ctx);                            /* 16 */
    void (*destroy)(SfsolvePluginCtx* ctx);                                    /* 24 */
    const char* (*get_last_error)(SfsolvePluginCtx* ctx);                      /* 32 */
    PluginStatus (*configure)(SfsolvePluginCtx* ctx, const char* config_json); /* 40 */
    SfsolveFitFn solve_pointing;                                               /* 48 */
    SfsolveFitFn solve_distortion;                                             /* 56 */
    PluginStatus (*compute_residuals)(SfsolvePluginCtx* ctx, const SfsolveStarObs* obs, uint32_t obs_count,
                                      const SfsolveCatalogStar* stars, uint32_t star_count, const SfsolveMatch* matches,
                                      uint32_t match_count, double center_x, double center_y,
                                      const SfsolveSolution* solution, const SfsolveProjection* projection,
                                      SfsolveResidual* residuals, uint32_t capacity, int32_t* count); /* 64 */
    PluginStatus (*solve_photometry)(SfsolvePluginCtx* ctx, const SfsolveCatalogStar* stars, uint32_t star_count,
                                     const SfsolveMatch* matches, uint32_t match_count, SfsolveStarObs* obs,
                                     uint32_t obs_count, double center_x, double center_y, SfsolveSolution* solution,
                                     const SfsolveProjection* projection); /* 72 */
    PluginGetOptionsFn get_options;                                        /* 80, optional */
    SfsolveFitFn solve_pointing_fixed_scale;                               /* 88, optional, minor 2 */
} SfsolvePluginApiV1;

OV_PLUGIN_EXPORT PluginStatus sfsolve_plugin_get_api_v1(uint32_t host_minor, SfsolvePluginApiV1* api);
typedef PluginStatus (*SfsolvePluginGetApiV1Fn)(uint32_t host_minor, SfsolvePluginApiV1* api);

#ifdef __cplusplus
} /* extern "C" */
#endif

OV_PLUGIN_STATIC_ASSERT(sizeof(SfsolveStarObs) == 88, "SfsolveStarObs is 88 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, x) == 8, "SfsolveStarObs.x");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, y) == 16, "SfsolveStarObs.y");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, raw_x) == 24, "SfsolveStarObs.raw_x");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, raw_y) == 32, "SfsolveStarObs.raw_y");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, flux) == 40, "SfsolveStarObs.flux");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, peak) == 48, "SfsolveStarObs.peak");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, fwhm) == 56, "SfsolveStarObs.fwhm");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, snr) == 64, "SfsolveStarObs.snr");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, manual) == 72, "SfsolveStarObs.manual");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, locked) == 73, "SfsolveStarObs.locked");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, quality) == 76, "SfsolveStarObs.quality");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveStarObs, magnitude) == 80, "SfsolveStarObs.magnitude");

OV_PLUGIN_STATIC_ASSERT(sizeof(SfsolveCatalogStar) == 40, "SfsolveCatalogStar is 40 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveCatalogStar, ra_rad) == 8, "SfsolveCatalogStar.ra_rad");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveCatalogStar, dec_rad) == 16, "SfsolveCatalogStar.dec_rad");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveCatalogStar, vmag) == 24, "SfsolveCatalogStar.vmag");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveCatalogStar, bv) == 28, "SfsolveCatalogStar.bv");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveCatalogStar, color) == 32, "SfsolveCatalogStar.color");

OV_PLUGIN_STATIC_ASSERT(sizeof(SfsolveMatch) == 32, "SfsolveMatch is 32 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveMatch, catalog_id) == 4, "SfsolveMatch.catalog_id");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveMatch, distance) == 8, "SfsolveMatch.distance");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveMatch, value_a) == 16, "SfsolveMatch.value_a");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveMatch, value_b) == 24, "SfsolveMatch.value_b");

OV_PLUGIN_STATIC_ASSERT(sizeof(SfsolveResidual) == 32, "SfsolveResidual is 32 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveResidual, dy) == 8, "SfsolveResidual.dy");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveResidual, px) == 16, "SfsolveResidual.px");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveResidual, arcsec) == 24, "SfsolveResidual.arcsec");

OV_PLUGIN_STATIC_ASSERT(sizeof(SfsolveProjection) == 32, "SfsolveProjection is 32 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveProjection, longitude_rad) == 8, "SfsolveProjection.longitude_rad");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveProjection, jd) == 16, "SfsolveProjection.jd");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveProjection, refraction) == 24, "SfsolveProjection.refraction");

OV_PLUGIN_STATIC_ASSERT(sizeof(SfsolveDistortionModel) == 816, "SfsolveDistortionModel is 816 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, param_count) == 4, "SfsolveDistortionModel.param_count");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, params) == 8, "SfsolveDistortionModel.params");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, fwd_x_count) == 264, "SfsolveDistortionModel.fwd_x_count");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, params_fwd_x) == 272, "SfsolveDistortionModel.params_fwd_x");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, fwd_y_count) == 400, "SfsolveDistortionModel.fwd_y_count");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, params_fwd_y) == 408, "SfsolveDistortionModel.params_fwd_y");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, rev_x_count) == 536, "SfsolveDistortionModel.rev_x_count");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, params_rev_x) == 544, "SfsolveDistortionModel.params_rev_x");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, rev_y_count) == 672, "SfsolveDistortionModel.rev_y_count");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, params_rev_y) == 680, "SfsolveDistortionModel.params_rev_y");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, equal_aspect) == 808, "SfsolveDistortionModel.equal_aspect");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, force_distortion_centre) == 809,
                        "SfsolveDistortionModel.force_distortion_centre");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveDistortionModel, asymmetry_corr) == 810,
                        "SfsolveDistortionModel.asymmetry_corr");

OV_PLUGIN_STATIC_ASSERT(sizeof(SfsolveSolution) == 992, "SfsolveSolution is 992 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, dec0_rad) == 8, "SfsolveSolution.dec0_rad");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, roll_rad) == 16, "SfsolveSolution.roll_rad");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, scale_x) == 24, "SfsolveSolution.scale_x");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, scale_y) == 32, "SfsolveSolution.scale_y");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, ref_time_unix) == 40, "SfsolveSolution.ref_time_unix");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, pos_angle_ref_rad) == 48, "SfsolveSolution.pos_angle_ref_rad");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, rotation_from_horiz_rad) == 56,
                        "SfsolveSolution.rotation_from_horiz_rad");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, az_center_rad) == 64, "SfsolveSolution.az_center_rad");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, alt_center_rad) == 72, "SfsolveSolution.alt_center_rad");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, hour_angle_ref_rad) == 80, "SfsolveSolution.hour_angle_ref_rad");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, f_scale_px_per_deg) == 88, "SfsolveSolution.f_scale_px_per_deg");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, distortion) == 96, "SfsolveSolution.distortion");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, rms_px) == 912, "SfsolveSolution.rms_px");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, rms_arcsec) == 920, "SfsolveSolution.rms_arcsec");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, inliers) == 928, "SfsolveSolution.inliers");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, total) == 932, "SfsolveSolution.total");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, converged) == 936, "SfsolveSolution.converged");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, mag_lev) == 944, "SfsolveSolution.mag_lev");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, vignetting_coeff) == 952, "SfsolveSolution.vignetting_coeff");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, mag_lev_stddev) == 960, "SfsolveSolution.mag_lev_stddev");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, gamma_est) == 968, "SfsolveSolution.gamma_est");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, color_term) == 976, "SfsolveSolution.color_term");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolveSolution, photom_valid) == 984, "SfsolveSolution.photom_valid");

OV_PLUGIN_STATIC_ASSERT(sizeof(SfsolvePluginApiV1) == 96, "SfsolvePluginApiV1 is 96 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, api_minor) == 4, "SfsolvePluginApiV1.api_minor");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, set_log) == 8, "SfsolvePluginApiV1.set_log");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, create) == 16, "SfsolvePluginApiV1.create");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, destroy) == 24, "SfsolvePluginApiV1.destroy");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, get_last_error) == 32, "SfsolvePluginApiV1.get_last_error");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, configure) == 40, "SfsolvePluginApiV1.configure");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, solve_pointing) == 48, "SfsolvePluginApiV1.solve_pointing");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, solve_distortion) == 56, "SfsolvePluginApiV1.solve_distortion");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, compute_residuals) == 64, "SfsolvePluginApiV1.compute_residuals");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, solve_photometry) == 72, "SfsolvePluginApiV1.solve_photometry");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, get_options) == 80, "SfsolvePluginApiV1.get_options");
OV_PLUGIN_STATIC_ASSERT(offsetof(SfsolvePluginApiV1, solve_pointing_fixed_scale) == 88,
                        "SfsolvePluginApiV1.solve_pointing_fixed_scale");

#endif /* ORVANTA_SFSOLVE_PLUGIN_API_V1_H */
