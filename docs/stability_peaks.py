"""A zone 2 peak against a zone 1 peak for the same rods: the stability
page's table and figure.

    python docs/stability_peaks.py            # runs both peaks, prints the table
    python docs/stability_peaks.py --plot F   # also draws them into F

The same filter in both (hyperbolic rods, r0 4 mm, 1 MHz, 100 mm, ions of
m/z 100 at 5 eV on a beam of 0.1 r0) at the exact model's R = 200 window in
each zone of the sine, flown by rodvolt_tools.transmission.peak. Each run is
the same as

    rodvolt peak --r0-mm 4 --freq-mhz 1 --rod-length-mm 100 --ion-energy-ev 5 \\
        --mz 100 --resolution 200 --zone N --ions IONS --points 401 \\
        --mz-span SPAN --seed SEED

The errors are the simulator's own (jackknife over groups of ions); the
grid's step (SPAN / 400) is given beside them, since a peak whose edges fall
within a step or two has its widths read to about that step.
"""

import sys

import numpy as np

import rodvolt_tools
from rodvolt_tools import transmission as sim

FILTER = {"r0_mm": 4.0, "rf_frequency_mhz": 1.0, "rod_length_mm": 100.0, "ion_energy_ev": 5.0}
TARGET, RESOLUTION, POINTS = 100.0, 200.0, 401
# zone, ions at each m/z, span of the profile in m/z, seed. Zone 2 passes
# about a tenth of the ions zone 1 does, so it flies more; its peak is
# steep-sided, so its grid is finer.
RUNS = [(1, 20000, 4.0, 1), (2, 40000, 1.2, 2)]


def run(zone: int, ions: int, span: float, seed: int) -> sim.Peak:
    return sim.peak(**FILTER, m_over_q_amu_per_z=TARGET, resolution=RESOLUTION, model="exact",
                    zone=zone, ions=ions, points=POINTS, span=span, seed=seed, threads=1)


def table(peaks: list[tuple[tuple[int, int, float, int], sim.Peak]]) -> str:
    lines = ["| zone | RF (V) | DC (V) | RF cycles | transmission | R at half height | "
             "R at 10 % | ions a point | grid step (m/z) | seed |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for (zone, ions, span, seed), p in peaks:
        # a binomial error on the peak's transmission
        t = p.peak_transmission
        t_error = np.sqrt(t * (1.0 - t) / ions)
        lines.append(
            f"| {zone} | {p.rf_voltage_v:.2f} | {p.dc_voltage_v:.4g} | {p.rf_cycles:.2f} | "
            f"{t:.4f} ± {t_error:.4f} | {p.resolution_fwhm:.1f} ± {p.resolution_fwhm_error:.1f} | "
            f"{p.resolution_10pct:.1f} ± {p.resolution_10pct_error:.1f} | {ions} | "
            f"{span / (POINTS - 1):.4g} | {seed} |")
    return "\n".join(lines)


def plot(peaks: list[tuple[tuple[int, int, float, int], sim.Peak]], path: str) -> None:
    from rodvolt_tools.diagram import load_matplotlib, save

    Figure = load_matplotlib()
    fig = Figure(figsize=(8, 5), layout="constrained")
    ax = fig.add_subplot()
    for ((zone, _, _, _), p), colour in zip(peaks, ["#1f5f99", "#d62728"]):
        m = np.asarray(p.m_over_q_amu_per_z)
        t = np.asarray(p.transmission)
        ax.plot(m, t / p.peak_transmission, color=colour, linewidth=1.2,
                label=f"zone {zone}: R(FWHM) {p.resolution_fwhm:.1f} ± "
                      f"{p.resolution_fwhm_error:.1f}, R(10 %) {p.resolution_10pct:.1f} ± "
                      f"{p.resolution_10pct_error:.1f}; transmission "
                      f"{p.peak_transmission:.3f}\n"
                      f"RF {p.rf_voltage_v:.0f} V, DC {p.dc_voltage_v:.3g} V")
    for level in (0.5, 0.1):
        ax.axhline(level, color="0.6", linewidth=0.6, linestyle=":")
    ax.set_xlim(TARGET - 2.0, TARGET + 2.0)
    ax.set_ylim(0.0, 1.25)
    ax.set_xlabel("m/z")
    ax.set_ylabel("transmission / the peak's own maximum")
    ax.set_title("The same rods in zone 1 and zone 2 of the sine, R = 200 windows "
                 f"({peaks[0][1].rf_cycles:.1f} RF cycles)", fontsize="medium")
    ax.legend(loc="upper left", fontsize="small")
    ax.grid(True, linewidth=0.4, alpha=0.5)
    runs = "; ".join(f"zone {z}: {i} ions, span {s}, seed {d}" for z, i, s, d in RUNS)
    save(fig, path, f"python docs/stability_peaks.py --plot {path}  (rodvolt "
                    f"{rodvolt_tools.__version__}; hyperbolic rods r0 4 mm, 1 MHz, 100 mm, "
                    f"m/z 100 at 5 eV, beam 0.1 r0, {POINTS} points; {runs})")


def main(argv: list[str]) -> None:
    peaks = [(spec, run(*spec)) for spec in RUNS]
    print(table(peaks))
    if len(argv) == 2 and argv[0] == "--plot":
        plot(peaks, argv[1])


if __name__ == "__main__":
    main(sys.argv[1:])
