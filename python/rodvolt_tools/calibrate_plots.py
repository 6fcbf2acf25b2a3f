"""Plots of a calibration: each calibrant's measured peak with the fitted
model's, and the residuals against m/z. Needs matplotlib (the ``plot``
extra)."""

from __future__ import annotations

import math
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from rodvolt_tools.diagram import check_image_path, load_matplotlib, save

if TYPE_CHECKING:
    from rodvolt_tools.calibrate import Calibration


def plot_calibration(result: Calibration, path: str | Path,
                     provenance: dict[str, Any] | None = None) -> None:
    """Top: each calibrant's measured peak (baseline removed) on the
    calibrated m/z axis, with the shape fit's simulated peak where there is
    one. Bottom: each calibrant's residual before and after, in ppm, with
    its error."""
    check_image_path(path, "the plot")
    Figure = load_matplotlib()
    count = len(result.peaks)
    fig = Figure(figsize=(3.2 * count, 6.0), layout="constrained")
    grid = fig.add_gridspec(2, count, height_ratios=(3, 2))
    for k, (peak, (mz, measured, model)) in enumerate(zip(result.peaks, result.shapes)):
        ax = fig.add_subplot(grid[0, k])
        ax.plot(mz, measured, ".", color="#1f5f99", markersize=3, label="measured")
        if not np.all(np.isnan(model)):
            ax.plot(mz, model, "-", color="#e07b00", linewidth=1.0, label="fitted model")
        ax.axvline(peak.m_over_q_amu_per_z, color="0.5", linewidth=0.6)
        # A calibrant given by its m/z is named by it already.
        title = (peak.name if peak.name.startswith("m/z ")
                 else f"{peak.name}, m/z {peak.m_over_q_amu_per_z:.4f}")
        ax.set_title(title, fontsize="small")
        ax.set_xlabel("m/z, calibrated")
        if k == 0:
            ax.set_ylabel("intensity less baseline")
            ax.legend(fontsize="x-small")
        ax.tick_params(labelsize="x-small")
    ax = fig.add_subplot(grid[1, :])
    mz = np.array([p.m_over_q_amu_per_z for p in result.peaks])
    errors = np.array([p.centre_mz_error / p.m_over_q_amu_per_z * 1e6 for p in result.peaks])
    ax.plot(mz, [p.residual_ppm_before for p in result.peaks], "s", color="0.6",
            label=f"uncalibrated, rms {result.rms_residual_ppm_before:.3g} ppm")
    ax.errorbar(mz, [p.residual_ppm for p in result.peaks],
                yerr=np.where(np.isfinite(errors), errors, 0.0), fmt="o", color="#1f5f99",
                capsize=2, label=f"calibrated, rms {result.rms_residual_ppm:.3g} ppm")
    ax.axhline(0.0, color="0.3", linewidth=0.6)
    ax.set_yscale("symlog", linthresh=max(1.0, 3.0 * float(np.nanmax(np.abs(
        [p.residual_ppm for p in result.peaks]))) if count else 1.0))
    ax.set_xlabel("calibrant m/z")
    ax.set_ylabel("residual [ppm]")
    ax.legend(fontsize="small")
    ax.grid(True, linewidth=0.3)
    text = None
    if provenance is not None:
        text = f"{provenance.get('command_line') or ''}  (rodvolt {provenance['rodvolt_version']})"
    chi2 = result.shape_chi2_per_dof
    fig.suptitle("calibration" + ("" if chi2 is None or not math.isfinite(chi2)
                                  else f": shape fit chi^2/dof {chi2:.3g}"), fontsize="medium")
    save(fig, path, text)
