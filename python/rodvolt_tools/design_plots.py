"""Plots of the design commands: a filter's reach, and a tune table with
its scan line. Needs matplotlib (the ``plot`` extra)."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from rodvolt_tools.diagram import check_image_path, load_matplotlib, save

if TYPE_CHECKING:
    from rodvolt_tools.design import Reach, Tune


def draw_reach(r: Reach, path: str | Path, caption: str | None = None,
               title: str | None = None) -> None:
    """Peak transmission against resolution at half and 10 % height, with
    statistical errors, the frontier drawn through the best peaks, and the
    limits marked."""
    check_image_path(path, "the plot")
    Figure = load_matplotlib()
    fig = Figure(figsize=(8, 5), layout="constrained")
    ax = fig.add_subplot()
    for values, errors, colour, name, height in (
            (r.resolution_fwhm, r.resolution_fwhm_error, "#1f5f99", "at half height", 0.5),
            (r.resolution_10pct, r.resolution_10pct_error, "#e07b00", "at 10 % height", 0.1)):
        shown = ~np.isnan(values)
        limit, error, transmission = r.limit(height)
        ax.errorbar(values[shown], r.peak_transmission[shown],
                    xerr=np.nan_to_num(errors[shown]), color=colour, marker="o",
                    markersize=3.5, linewidth=1.0, capsize=2,
                    label=f"R {name}: at most {limit:.4g} ± {error:.2g} "
                          f"(transmission {transmission:.3g})")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("resolution R of the simulated peak")
    ax.set_ylabel("peak transmission")
    ax.grid(True, which="both", linewidth=0.3)
    ax.set_title(title or f"reach at m/z {r.m_over_q_amu_per_z:g}: n = {r.rf_cycles:.1f} "
                          "RF cycles, peaks over the exact model's window R")
    ax.legend(loc="lower left", fontsize="small")
    save(fig, path, caption)


def draw_tune(t: Tune, path: str | Path, caption: str | None = None,
              title: str | None = None) -> None:
    """The designed DC against RF with the fitted line, and each row's
    residual from it."""
    check_image_path(path, "the plot")
    Figure = load_matplotlib()
    fig = Figure(figsize=(8, 6), layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=(2, 1))
    rf = t.rf_voltage_v
    top.plot(rf, t.dc_voltage_v, "o", color="#1f5f99", markersize=4, label="designed rows")
    line = np.array([rf.min(), rf.max()])
    top.plot(line, t.slope * line - t.offset_v, color="0.3", linewidth=1.0,
             label=f"DC = {t.slope:.6f} RF - {t.offset_v:.4g} V")
    top.set_ylabel("DC [V, pole to pole]")
    top.grid(True, linewidth=0.3)
    top.legend(loc="upper left", fontsize="small")
    top.set_title(title or f"tune table, m/z {t.m_over_q_amu_per_z[0]:g} to "
                           f"{t.m_over_q_amu_per_z[-1]:g}")
    bottom.plot(rf, 1e3 * t.residual_v, "o-", color="#d62728", markersize=3.5, linewidth=0.8)
    for mz, x, y in zip(t.m_over_q_amu_per_z, rf, 1e3 * t.residual_v):
        bottom.annotate(f"{mz:g}", (x, y), fontsize=5, xytext=(0, 3), textcoords="offset points",
                        ha="center")
    bottom.axhline(0.0, color="0.5", linewidth=0.6)
    bottom.set_xlabel("RF [V, per rod peak-to-peak]")
    bottom.set_ylabel("DC residual [mV]")
    bottom.grid(True, linewidth=0.3)
    save(fig, path, caption)
