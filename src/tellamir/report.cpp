/*
 * Runs decide() on one system with a sink that records every neighbouring pair as it is assessed,
 * then copies the star quantities and the period-ordered planets out of the workspace.
 */
#include "report.hpp"

#include "system.hpp"

namespace tellamir {

namespace {

class PairRecorder final : public PairSink {
public:
    PairRecorder(const Workspace &ws, std::vector<PairRecord> &out) : ws_(ws), out_(out) {}

    void pair(std::size_t k, const PairAssessment &p) override {
        // Pair k joins workspace positions k-1 and k, which are in period order. Beta divides the
        // relative AMD by the smaller critical value.
        out_.push_back({ws_.order[k - 1], ws_.order[k], p, p.relative_amd / p.critical,
                        !p.too_close && p.resonance_k < 0.0});
    }

private:
    const Workspace &ws_;
    std::vector<PairRecord> &out_;
};

} // namespace

SystemReport report_system(const std::vector<std::vector<double>> &planets, double star_mass) {
    check_rows(planets, "stability_report");
    const std::size_t n = planets.size();
    Workspace ws;
    gather_system(NestedRows{planets}, n, ws);

    SystemReport r;
    r.pairs.reserve(n - 1);
    PairRecorder recorder(ws, r.pairs);
    // Fields are read from ws only after decide() has run.
    r.code = decide(ws, star_mass, &recorder);
    r.amd = ws.amd;
    r.star_lambda = ws.lambda[0];
    r.star_beta = ws.amd / ws.lambda[0];
    r.star_test = ws.star_test;
    r.deciding_pair = ws.deciding_pair;
    r.planets.reserve(n);
    for (std::size_t j = 0; j < n; ++j)
        r.planets.push_back({ws.order[j], ws.period[j], ws.semi_amplitude[j], ws.eccentricity[j],
                             ws.mass_ratio[j], ws.semi_major_axis[j], ws.lambda[j]});
    return r;
}

} // namespace tellamir
