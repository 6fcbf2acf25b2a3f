# Panel's and Bokeh's widgets are not typed; what they hold is checked by
# the library when the model uses it.
# mypy: disable-error-code="no-untyped-call"
"""The page: Panel widgets and Bokeh figures laid over
:mod:`rodvolt_tools.serve.model`. Every number comes from the model; this
module only turns widgets into inputs and results into plots and text."""

from __future__ import annotations

import html
import importlib.util
import io
import threading
from collections.abc import Callable, Mapping
from dataclasses import replace
from typing import Any

import panel as pn
from bokeh.models import ColumnDataSource, Whisker  # type: ignore[attr-defined]
from bokeh.plotting import figure

from rodvolt_tools import MODELS
from rodvolt_tools.conventions import DC_CONVENTIONS, RF_CONVENTIONS
from rodvolt_tools.serve import model as m


class Cancelled(Exception):
    """Raised from the progress callback to stop a run that was superseded."""


def _v(widget: Any) -> Any:
    """A widget's value as the user left it: None for an emptied integer
    field, which the library refuses in one line like any other bad value."""
    return widget.value


def _number(key: str, value: float | None, **kw: Any) -> pn.widgets.TextInput:
    # A text field the model parses, not Panel's FloatInput: that one writes
    # "NaN" into a field the user empties, under the keys still being typed.
    # The label is the option's, as the command spells it: the accessible
    # name and the browser tests' handle.
    return pn.widgets.TextInput(label=m.LABELS[key], value="" if value is None else repr(value),
                                width=150, **kw)


# The inputs each view reads, whose refusals it shows beside their fields.
POINT_FIELDS = ("r0_mm", "freq_mhz", "mz", "resolution", "rf_v", "dc_v", "zone", "waveform")
# The stability zones the zone field offers: the sine's; which of them a
# waveform has is the library's to say, beside the field.
ZONES = (1, 2, 3)
PEAK_FIELDS = ("rod_length_mm", "ion_energy_ev", "beam_radius_mm", "transverse_energy_ev",
               "rod_radius_ratio", "prefilter_length_mm", "ions", "points")
DESIGN_FIELDS = ("value", "windows", "target")
# Fields that may be left empty, for the library's default.
BLANK = {"beam_radius_mm": None, "transverse_energy_ev": 0.0, "prefilter_length_mm": 0.0}

# matplotlib is the plot extra's: without it the PNG buttons say so.
HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
NO_PNG = "PNG needs matplotlib: pip install 'rodvolt[plot]'"
# SciPy is the calibrate extra's: without it Calibrate says so.
NO_SCIPY = "calibration needs SciPy: pip install 'rodvolt[calibrate]'"


def _alert(message: str) -> str:
    return f'<p role="alert" style="color:#b00">{html.escape(message)}</p>'


def _ranged_by(fig: Any, source: ColumnDataSource, *ends: tuple[str, str]) -> None:
    """Bokeh's automatic ranges follow renderers, not annotations: unseen
    points at the ends of the error bars keep the outermost bars inside the
    plot."""
    for x, y in ends:
        fig.scatter(x, y, source=source, size=0, alpha=0.0)


def _scheduler(doc: Any) -> Callable[[Callable[[], None]], None]:
    """What runs a callback in the page's next tick, under its document's
    lock; at once without a session (the model tests drive the page so)."""
    def on_doc(fn: Callable[[], None]) -> None:
        if doc is not None and doc.session_context is not None:
            doc.add_next_tick_callback(fn)
        else:
            fn()
    return on_doc


def _in_background(name: str, job: Callable[[], Any], done: Callable[[Any], None],
                   failed: Callable[[BaseException], None]) -> None:
    """`job` on a worker thread, off the page's: `done` with its result, or
    `failed` with the library's refusal; a run that a newer one or Cancel
    stopped (its progress raised Cancelled) reports nothing."""
    def work() -> None:
        try:
            result = job()
        except Cancelled:
            return
        except (ValueError, TypeError, RuntimeError) as error:
            failed(error)
            return
        done(result)

    threading.Thread(target=work, daemon=True, name=name).start()


class Page:
    """One browser session's page."""

    def __init__(self, point: m.PointInputs, peak: m.PeakInputs):
        self.r0 = _number("r0_mm", point.r0_mm)
        self.freq = _number("freq_mhz", point.freq_mhz)
        self.mode = pn.widgets.RadioButtonGroup(label="by", options={"m/z and R": "mass",
                                                                    "RF and DC": "voltages"},
                                                value=point.mode)
        self.mz = _number("mz", point.mz)
        self.resolution = _number("resolution", point.resolution)
        self.rf = _number("rf_v", point.rf_v)
        self.dc = _number("dc_v", point.dc_v)
        self.model = pn.widgets.Select(label="model", options=list(MODELS), value=point.model,
                                       width=150)
        self.rf_conv = pn.widgets.Select(label="RF convention", options=list(RF_CONVENTIONS),
                                         value=point.rf_convention, width=150)
        self.dc_conv = pn.widgets.Select(label="DC convention", options=list(DC_CONVENTIONS),
                                         value=point.dc_convention, width=150)
        # The drive, named as the command's --zone and --waveform.
        self.zone = pn.widgets.Select(label="zone", options=list(dict.fromkeys(
            (*ZONES, point.zone))), value=point.zone, width=150)
        self.waveform = pn.widgets.TextInput(label="waveform", value=point.waveform, width=150,
                                             placeholder="sine or rectangular:T1,T2,T3")
        self.point_numbers = pn.pane.HTML("", width=420, css_classes=["point-numbers"])
        self.point_message = pn.pane.HTML("", width=420, css_classes=["point-message"])
        self.point_command = pn.widgets.TextAreaInput(label="Copy as command", disabled=False,
                                                      width=420, height=80)
        self.diagram_source = {k: ColumnDataSource({"x": [], "y": []})
                               for k in ("outline", "scan", "window", "point")}
        fig = figure(height=420, width=620, title="first stability region",
                     x_axis_label="RF voltage, per rod peak-to-peak [V]",
                     y_axis_label="DC voltage, pole to pole [V]",
                     tools="pan,wheel_zoom,box_zoom,reset,save")
        fig.patch("x", "y", source=self.diagram_source["outline"], fill_color="#cfe3f5",
                  line_color="#1f5f99", legend_label="stability region")
        fig.line("x", "y", source=self.diagram_source["scan"], line_dash="dashed",
                 color="#444444", legend_label="scan line")
        fig.line("x", "y", source=self.diagram_source["window"], line_width=4, color="#d62728",
                 legend_label="transmitted window")
        fig.scatter("x", "y", source=self.diagram_source["point"], size=8, color="black",
                    legend_label="operating point")
        fig.legend.location = "top_left"
        self.diagram_figure = fig
        self.diagram = pn.pane.Bokeh(fig)
        self.point_view: m.PointView | None = None
        self.point_png = self._png_button(lambda: self._point_png(), "operating_point.png")
        self.point_json = pn.widgets.FileDownload(callback=self._point_json,
                                                  filename="operating_point.json",
                                                  label="JSON", width=100)
        self.point_csv = pn.widgets.FileDownload(callback=self._point_csv,
                                                 filename="operating_point.csv",
                                                 label="CSV", width=100)
        point_fields: tuple[Any, ...] = (self.r0, self.freq, self.mode, self.mz, self.resolution,
                                         self.rf, self.dc, self.model, self.rf_conv, self.dc_conv,
                                         self.zone, self.waveform)
        for w in point_fields:
            w.param.watch(lambda _: self._soon(self.update_point), "value")

        # The peak view.
        self.length = _number("rod_length_mm", peak.rod_length_mm)
        self.energy = _number("ion_energy_ev", peak.ion_energy_ev)
        self.beam = _number("beam_radius_mm", peak.beam_radius_mm, placeholder="0.1 r0")
        self.transverse = _number("transverse_energy_ev", peak.transverse_energy_ev)
        self.rods = pn.widgets.Select(label="rods", options=["hyperbolic", "round"],
                                      value="hyperbolic" if peak.rod_radius_ratio is None
                                      else "round", width=150)
        self.ratio = _number("rod_radius_ratio", peak.rod_radius_ratio or 1.12)
        self.fringe = pn.widgets.Checkbox(label="fringe", value=peak.fringe)
        self.fringe_shape = (peak.fringe_alpha, peak.fringe_beta)  # a profile's, kept
        self.prefilter = _number("prefilter_length_mm", peak.prefilter_length_mm)
        self.ions = pn.widgets.IntInput(label="ions", value=peak.ions, width=150)
        self.points = pn.widgets.IntInput(label="points", value=peak.points, width=150)
        self.run_button = pn.widgets.Button(label="Run", color="primary", width=100)
        self.cancel_button = pn.widgets.Button(label="Cancel", width=100)
        self.progress = pn.indicators.Progress(value=0, max=100, width=420, bar_color="primary")
        self.peak_message = pn.pane.HTML("", width=420, css_classes=["peak-message"])
        self.peak_numbers = pn.pane.HTML("", width=420, css_classes=["peak-numbers"])
        self.peak_command = pn.widgets.TextAreaInput(label="Copy as command (peak)", width=420,
                                                     height=100)
        self.peak_sources = {k: ColumnDataSource({"x": [], "y": []})
                             for k in ("peak", "ideal")}
        self.bar_sources = {k: ColumnDataSource({"x0": [], "x1": [], "y": [], "lo": [],
                                                 "hi": []}) for k in ("fwhm", "tenth")}
        pfig = figure(height=420, width=620, title="simulated peak",
                      x_axis_label="m/z [amu/Z]", y_axis_label="transmission",
                      tools="pan,wheel_zoom,box_zoom,reset,save")
        pfig.line("x", "y", source=self.peak_sources["peak"], color="#1f5f99", line_width=2,
                  legend_label="simulated")
        pfig.line("x", "y", source=self.peak_sources["ideal"], color="#777777", line_width=1.5,
                  line_dash="dashed", legend_label="ideal filter")
        for key, colour, label in (("fwhm", "#d62728", "FWHM"), ("tenth", "#e07b00", "10 %")):
            src = self.bar_sources[key]
            pfig.segment("x0", "y", "x1", "y", source=src, color=colour, line_width=3,
                         legend_label=label)
            # The width's standard error, carried to each edge as a whisker.
            for edge in ("x0", "x1"):
                pfig.add_layout(Whisker(source=src, base="y", lower=f"{edge}_lo",
                                        upper=f"{edge}_hi", dimension="width",
                                        line_color=colour))
        pfig.legend.location = "top_right"
        self.peak_plot = pn.pane.Bokeh(pfig)
        self.peak_result: tuple[Any, Any] | None = None
        self.peak_png = self._png_button(lambda: self._peak_png(), "peak.png")
        self.peak_inputs_done: m.PeakInputs | None = None
        self.peak_json = pn.widgets.FileDownload(callback=self._peak_json, filename="peak.json",
                                                 label="JSON", width=100)
        self.peak_csv = pn.widgets.FileDownload(callback=self._peak_csv, filename="peak.csv",
                                                label="CSV", width=100)
        self.run_button.on_click(lambda _: self.start_peak())
        self.cancel_button.on_click(lambda _: self.cancel_peak())
        self._run_id = 0
        self._lock = threading.Lock()
        peak_fields: tuple[Any, ...] = (self.length, self.energy, self.beam, self.transverse,
                                        self.rods, self.ratio, self.fringe, self.prefilter,
                                        self.ions, self.points)
        for w in peak_fields:
            w.param.watch(lambda _: self._soon(self._show_peak_command), "value")
        self._build_design()
        self._build_calibration()
        self.fields: dict[str, Any] = {
            "r0_mm": self.r0, "freq_mhz": self.freq, "mz": self.mz, "resolution": self.resolution,
            "rf_v": self.rf, "dc_v": self.dc, "zone": self.zone, "waveform": self.waveform,
            "rod_length_mm": self.length,
            "ion_energy_ev": self.energy, "beam_radius_mm": self.beam,
            "transverse_energy_ev": self.transverse, "rod_radius_ratio": self.ratio,
            "prefilter_length_mm": self.prefilter, "ions": self.ions, "points": self.points,
            "value": self.target_value, "windows": self.windows, "target": self.target}
        # Each field's message, right under it; its id names the field.
        self.errors = {key: pn.pane.HTML("", width=190, margin=(0, 10),
                                         css_classes=["field-error"])
                       for key in self.fields}
        # Messages of the library's about a run's inputs: shown while the
        # field still holds the text it refused.
        self._refused: dict[str, tuple[Any, str]] = {}
        self.target_value.param.watch(lambda _: self._soon(self._show_design_errors), "value")
        self.windows.param.watch(lambda _: self._soon(self._show_design_errors), "value")
        self.update_point()

    @staticmethod
    def _soon(update: Callable[[], None]) -> None:
        """Run a field's update in the page's next tick, under the
        document's lock. A text field's change can reach its watchers from
        the Enter key's event, which Panel handles outside that lock, where
        a change to a plot's data is refused."""
        doc = pn.state.curdoc
        if doc is not None and doc.session_context is not None:
            doc.add_next_tick_callback(update)
        else:
            update()

    # -- inputs ------------------------------------------------------------
    def _parse(self, names: tuple[str, ...]) -> tuple[dict[str, Any], dict[str, str]]:
        return m.parse_fields({k: self.fields[k].value for k in names}, BLANK)

    def point_inputs(self) -> tuple[m.PointInputs | None, dict[str, str]]:
        """The point's inputs, or the messages of the fields that hold no
        number. The hidden pair (R and m/z, or RF and DC) keeps its value
        when it holds one, and its default when not: it is not read."""
        by_mass = self.mode.value == "mass"
        shown = ("r0_mm", "freq_mhz") + (("mz", "resolution") if by_mass else ("rf_v", "dc_v"))
        values, errors = self._parse(shown)
        if errors:
            return None, errors
        hidden, _ = self._parse(("rf_v", "dc_v") if by_mass else ("mz", "resolution"))
        return m.PointInputs(**values, **hidden, mode=_v(self.mode), model=_v(self.model),
                             rf_convention=_v(self.rf_conv),
                             dc_convention=_v(self.dc_conv), zone=_v(self.zone),
                             waveform=_v(self.waveform)), {}

    def peak_inputs(self) -> tuple[m.PeakInputs | None, dict[str, str]]:
        point, errors = self.point_inputs()
        round_rods = _v(self.rods) == "round"
        names = ("rod_length_mm", "ion_energy_ev", "beam_radius_mm", "transverse_energy_ev",
                 "prefilter_length_mm") + (("rod_radius_ratio",) if round_rods else ())
        values, more = self._parse(names)
        errors = {**errors, **more}
        # An emptied whole-number field holds None: refused here, under the
        # field, rather than handed to the library as a Python type's name.
        for key, widget in (("ions", self.ions), ("points", self.points)):
            if _v(widget) is None:
                errors[key] = f"{key}: give a whole number"
        if point is None or errors:
            return None, errors
        values.setdefault("rod_radius_ratio", None)
        return m.PeakInputs(point=point, **values, fringe=_v(self.fringe),
                            fringe_alpha=self.fringe_shape[0], fringe_beta=self.fringe_shape[1],
                            ions=_v(self.ions), points=_v(self.points)), {}

    # -- messages beside their fields ----------------------------------------
    def _show_errors(self, scope: tuple[str, ...], errors: Mapping[str, str]) -> list[str]:
        """Each of the view's fields shows its message under it, or none;
        a message of a field that is hidden or in another view, or of no
        field, is returned for the view's own message."""
        elsewhere = [msg for key, msg in errors.items() if key not in scope
                     or not self.fields[key].visible]
        for key in scope:
            text = self.fields[key].value
            refused = self._refused.get(key)
            if refused is not None and refused[0] != text:
                del self._refused[key]  # the field changed: its message goes
                refused = None
            message = errors.get(key) or (refused[1] if refused else None)
            pane = self.errors[key]
            if message is None or not self.fields[key].visible:
                pane.object = ""
            else:
                label = html.escape(self.fields[key].name or key)
                pane.object = (f'<p role="alert" id="error-{key}" data-for="{label}" '
                               f'style="color:#b00;margin:0;font-size:90%">'
                               f'{html.escape(message)}</p>')
        return elsewhere

    def _texts(self) -> dict[str, Any]:
        return {key: widget.value for key, widget in self.fields.items()}

    def _refuse(self, fields: tuple[str, ...], message: str,
                texts: Mapping[str, Any] | None = None) -> None:
        """Keep the library's message about a run's input while its field
        holds what the run was given (`texts`, taken when it started)."""
        for key in fields:
            if key in self.fields:
                self._refused[key] = ((texts or self._texts())[key], message)

    def _field(self, key: str) -> pn.Column:
        return pn.Column(self.fields[key], self.errors[key], margin=0)

    # -- the operating point -------------------------------------------------
    def update_point(self) -> None:
        by_mass = self.mode.value == "mass"
        self.mz.visible = self.resolution.visible = by_mass
        self.rf.visible = self.dc.visible = not by_mass
        inputs, errors = self.point_inputs()
        view = None if inputs is None else m.operating_point(inputs)
        self.point_view = view
        # Nothing is computed from a refused input, not even its command.
        self.point_command.value = ("" if view is None or view.point is None
                                    else m.command_line(m.point_argv(view.inputs)))
        if view is not None and view.point is None:
            errors = {key: view.error or "" for key in view.error_fields}
        elsewhere = self._show_errors(POINT_FIELDS, errors)
        if view is None or view.point is None:
            unplaced = elsewhere or ([] if view is None or view.error_fields
                                     else [view.error or ""])
            self.point_message.object = "".join(_alert(msg) for msg in unplaced)
            self.point_numbers.object = ""
            for src in self.diagram_source.values():
                src.data = {"x": [], "y": []}
        else:
            self.point_message.object = "".join(
                f'<p role="status" style="color:#a60">warning: {w}</p>' for w in view.warnings)
            rows = "".join(f"<tr><td>{k}</td><td style='text-align:right'>"
                           f"<span data-name='{k}'>{v!r}</span></td></tr>"
                           for k, v in view.numbers().items() if k != "model")
            self.point_numbers.object = f"<table>{rows}</table>"
            self.redraw_diagram(view)
        self._show_peak_command()

    def redraw_diagram(self, view: m.PointView) -> None:
        data = m.diagram_data(view)
        if data is None:
            return
        fig = self.diagram_figure
        fig.title.text = data.title  # type: ignore[union-attr]  # a Title, set above
        if data.axes == "qa":
            fig.xaxis.axis_label, fig.yaxis.axis_label = "Mathieu q", "Mathieu a"
            # The zones beyond the first sit mid-plot: the corner is free.
            fig.legend.location = "bottom_right"
        else:
            fig.legend.location = "top_left"
            fig.xaxis.axis_label = "RF voltage, per rod peak-to-peak [V]"
            fig.yaxis.axis_label = "DC voltage, pole to pole [V]"
        self.diagram_source["outline"].data = {"x": data.outline_rf, "y": data.outline_dc}
        self.diagram_source["scan"].data = {"x": data.scan_rf, "y": data.scan_dc}
        self.diagram_source["window"].data = {"x": data.window_rf, "y": data.window_dc}
        self.diagram_source["point"].data = {"x": [data.point_rf], "y": [data.point_dc]}

    def _point_export(self, writer: Any) -> Any:
        view = self.point_view
        if view is None or view.point is None:
            return io.StringIO("")
        return io.StringIO(writer(view.numbers(), m.point_argv(view.inputs), view.inputs))

    def _point_json(self) -> Any:
        return self._point_export(m.export_json)

    def _point_csv(self) -> Any:
        return self._point_export(m.export_csv)

    # -- the peak ------------------------------------------------------------
    def _show_peak_command(self) -> None:
        """The command for the peak's inputs as they stand. A peak shown from
        other inputs is cleared: the command beside it would not repeat it."""
        inputs, errors = self.peak_inputs()
        self._show_errors(PEAK_FIELDS, errors)
        if self.peak_inputs_done is not None and inputs != self.peak_inputs_done:
            self._clear_peak()
            self.peak_message.object = "<p role='status'>inputs changed: run again</p>"
        try:
            self.peak_command.value = ("" if inputs is None
                                       else m.command_line(m.peak_argv(inputs)))
        except (TypeError, ValueError):
            self.peak_command.value = ""

    def _clear_peak(self) -> None:
        """No plot, numbers or export of an earlier run beside a refusal."""
        self.peak_result = self.peak_inputs_done = None
        for src in self.peak_sources.values():
            src.data = {"x": [], "y": []}
        for src in self.bar_sources.values():
            src.data = {k: [] for k in src.data}
        self.peak_numbers.object = ""
        self.progress.value = 0

    def start_peak(self) -> None:
        """Run the peak on a worker thread; a newer run or Cancel stops it
        through its progress callback, which the library calls every 50 ms."""
        inputs, errors = self.peak_inputs()
        with self._lock:
            self._run_id += 1  # stops the run before, even when this one is refused
            run_id = self._run_id
        if inputs is None:
            self._clear_peak()
            self.peak_message.object = "".join(
                _alert(msg) for msg in self._show_errors(PEAK_FIELDS, errors))
            return
        doc = pn.state.curdoc
        texts = self._texts()
        self.progress.value = 0
        self.peak_message.object = "<p role='status'>running…</p>"
        on_doc = _scheduler(doc)

        def progress(done: int, total: int) -> None:
            if self._run_id != run_id:
                raise Cancelled
            value = int(100 * done / max(total, 1))

            def show() -> None:
                if self._run_id == run_id:
                    self.progress.value = value
            on_doc(show)

        def failed(error: BaseException) -> None:
            message, fields = m._one_line(error), m.fields_of(error)
            on_doc(lambda: self._peak_failed(run_id, message, fields, texts))

        _in_background(f"peak-{run_id}", lambda: m.run_peak(inputs, progress),
                       lambda result: on_doc(lambda: self._peak_done(run_id, inputs, result)),
                       failed)

    def cancel_peak(self) -> None:
        with self._lock:
            self._run_id += 1
        self.progress.value = 0
        self.peak_message.object = "<p role='status'>cancelled</p>"

    def _peak_failed(self, run_id: int, message: str, fields: tuple[str, ...] = (),
                     texts: Mapping[str, Any] | None = None) -> None:
        if self._run_id != run_id:
            return
        self._clear_peak()
        self._refuse(fields, message, texts)
        elsewhere = self._show_errors(PEAK_FIELDS, {key: message for key in fields})
        self.peak_message.object = "".join(_alert(msg) for msg in
                                           (elsewhere if fields else [message]))

    def _peak_done(self, run_id: int, inputs: m.PeakInputs, result: tuple[Any, Any]) -> None:
        if self._run_id != run_id:
            return
        if self.peak_inputs()[0] != inputs:
            # The inputs changed while it ran: the command shown is theirs.
            self.progress.value = 0
            self.peak_message.object = "<p role='status'>inputs changed: run again</p>"
            return
        self.peak_result, self.peak_inputs_done = result, inputs
        peak, ideal = result
        self.progress.value = 100
        self.peak_message.object = "<p role='status'>done</p>"
        self.peak_sources["peak"].data = {"x": list(peak.m_over_q_amu_per_z),
                                          "y": list(peak.transmission)}
        self.peak_sources["ideal"].data = {"x": list(ideal.m_over_q_amu_per_z),
                                           "y": list(ideal.transmission)}
        top = peak.peak_transmission
        for key, fraction, r, err in (("fwhm", 0.5, peak.resolution_fwhm,
                                       peak.resolution_fwhm_error),
                                      ("tenth", 0.1, peak.resolution_10pct,
                                       peak.resolution_10pct_error)):
            edges = peak.edges_at(fraction)
            if edges is None or r is None:
                self.bar_sources[key].data = {"x0": [], "x1": [], "y": [], "x0_lo": [],
                                              "x0_hi": [], "x1_lo": [], "x1_hi": []}
                continue
            x0, x1 = float(edges[0]), float(edges[1])
            # A width w = m/R has the standard error w * err / R; half of it
            # at each edge.
            half = 0.5 * (x1 - x0) * ((err or 0.0) / r)
            self.bar_sources[key].data = {"x0": [x0], "x1": [x1], "y": [fraction * top],
                                          "x0_lo": [x0 - half], "x0_hi": [x0 + half],
                                          "x1_lo": [x1 - half], "x1_hi": [x1 + half]}
        numbers = m.peak_numbers(peak, inputs.point)
        rows = "".join(f"<tr><td>{k}</td><td style='text-align:right'>"
                       f"<span data-name='peak-{k}'>{v!r}</span></td></tr>"
                       for k, v in numbers.items())
        self.peak_numbers.object = f"<table>{rows}</table>"

    def _peak_export(self, writer: Any) -> Any:
        if self.peak_result is None:
            return io.StringIO("")
        peak, _ = self.peak_result
        inputs = self.peak_inputs_done
        assert inputs is not None  # set with the result
        return io.StringIO(writer(m.peak_numbers(peak, inputs.point), m.peak_argv(inputs),
                                  inputs, m.profile_rows(peak)))

    def _peak_json(self) -> Any:
        return self._peak_export(m.export_json)

    def _peak_csv(self) -> Any:
        return self._peak_export(m.export_csv)

    # -- design and reach ------------------------------------------------------
    def _build_design(self) -> None:
        self.target = pn.widgets.Select(label="target", options=list(m.TARGETS),
                                        value="resolution_fwhm", width=180)
        self.target_value = _number("value", 300.0)
        self.windows = pn.widgets.IntInput(label="reach windows", value=8, width=150)
        self.design_button = pn.widgets.Button(label="Design", color="primary", width=100)
        self.design_cancel = pn.widgets.Button(label="Cancel design", width=120)
        self.design_progress = pn.indicators.Progress(value=0, max=100, width=420)
        self.design_message = pn.pane.HTML("", width=420)
        self.design_numbers = pn.pane.HTML("", width=420)
        self.design_command = pn.widgets.TextAreaInput(label="Copy as command (design)",
                                                       width=420, height=150)
        self.design_sources = {"peak": ColumnDataSource({"x": [], "y": []}),
                               "reach": ColumnDataSource({"x": [], "y": [], "lo": [],
                                                          "hi": []})}
        dfig = figure(height=300, width=620, title="designed peak", x_axis_label="m/z [amu/Z]",
                      y_axis_label="transmission", tools="pan,wheel_zoom,box_zoom,reset,save")
        dfig.line("x", "y", source=self.design_sources["peak"], color="#1f5f99", line_width=2)
        rfig = figure(height=300, width=620, title="reach: resolution and transmission",
                      x_axis_label="R at half height", y_axis_label="peak transmission",
                      tools="pan,wheel_zoom,box_zoom,reset,save")
        src = self.design_sources["reach"]
        rfig.line("x", "y", source=src, color="#444444")
        rfig.scatter("x", "y", source=src, size=6, color="#d62728")
        rfig.add_layout(Whisker(source=src, base="y", lower="lo", upper="hi",
                                dimension="width", line_color="#d62728"))
        _ranged_by(rfig, src, ("lo", "y"), ("hi", "y"))
        self.design_plots = pn.Column(pn.pane.Bokeh(dfig), pn.pane.Bokeh(rfig))
        self.design_result: tuple[Any, Any, m.DesignInputs] | None = None
        self.design_png = self._png_button(lambda: self._design_png(False), "design.png")
        self.reach_png = self._png_button(lambda: self._design_png(True), "reach.png",
                                          "reach PNG")
        self.design_json = pn.widgets.FileDownload(callback=lambda: self._design_export("json"),
                                                   filename="design.json", label="JSON",
                                                   width=100)
        self.design_csv = pn.widgets.FileDownload(callback=lambda: self._design_export("csv"),
                                                  filename="design_reach.csv", label="CSV",
                                                  width=100)
        self._design_id = 0
        self.design_button.on_click(lambda _: self.start_design())
        self.design_cancel.on_click(lambda _: self.cancel_design())

    def design_inputs(self) -> tuple[m.DesignInputs | None, dict[str, str]]:
        peak, errors = self.peak_inputs()
        # The design is at the point view's m/z, read also when the point
        # is given by its voltages and the m/z field is hidden.
        values, more = self._parse(("value", "mz"))
        errors = {**errors, **more}
        if peak is None or errors:
            return None, errors
        peak = replace(peak, point=replace(peak.point, mz=values["mz"]))
        return m.DesignInputs(peak=peak, target=_v(self.target), value=values["value"],
                              windows=_v(self.windows)), {}

    def _show_design_errors(self) -> None:
        _, errors = self.design_inputs()
        self._show_errors(DESIGN_FIELDS, errors)

    def _clear_design(self) -> None:
        self.design_result = None
        self.design_sources["peak"].data = {"x": [], "y": []}
        self.design_sources["reach"].data = {"x": [], "y": [], "lo": [], "hi": []}
        self.design_numbers.object = ""
        self.design_progress.value = 0

    def start_design(self) -> None:
        inputs, errors = self.design_inputs()
        if inputs is None:
            with self._lock:
                self._design_id += 1
            self._clear_design()
            self.design_command.value = ""
            self.design_message.object = "".join(
                _alert(msg) for msg in self._show_errors(DESIGN_FIELDS, errors))
            return
        try:
            self.design_command.value = "\n".join(
                m.command_line(argv) for argv in (m.design_argv(inputs), m.reach_argv(inputs)))
        except (TypeError, ValueError):
            self.design_command.value = ""
        with self._lock:
            self._design_id += 1
            run_id = self._design_id
        doc = pn.state.curdoc
        texts = self._texts()
        self.design_message.object = "<p role='status'>designing…</p>"
        on_doc = _scheduler(doc)

        def progress(done: int, total: int) -> None:
            if self._design_id != run_id:
                raise Cancelled
            value = int(100 * done / max(total, 1))
            on_doc(lambda: setattr(self.design_progress, "value", value))

        def failed(error: BaseException) -> None:
            message, fields = m._one_line(error), m.fields_of(error)
            on_doc(lambda: self._design_failed(run_id, message, fields, texts))

        _in_background(f"design-{run_id}", lambda: m.run_design(inputs, progress),
                       lambda dr: on_doc(lambda: self._design_done(run_id, inputs, *dr)),
                       failed)

    def cancel_design(self) -> None:
        with self._lock:
            self._design_id += 1
        self.design_progress.value = 0
        self.design_message.object = "<p role='status'>cancelled</p>"

    def _design_failed(self, run_id: int, message: str, fields: tuple[str, ...] = (),
                       texts: Mapping[str, Any] | None = None) -> None:
        if self._design_id != run_id:
            return
        self._clear_design()
        self._refuse(fields, message, texts)
        elsewhere = self._show_errors(DESIGN_FIELDS, {key: message for key in fields})
        self.design_message.object = "".join(_alert(msg) for msg in
                                             (elsewhere if fields else [message]))

    def _design_done(self, run_id: int, inputs: m.DesignInputs, d: Any, r: Any) -> None:
        if self._design_id != run_id:
            return
        self.design_result = (d, r, inputs)
        self.design_progress.value = 100
        self.design_message.object = "<p role='status'>designed</p>"
        self.design_sources["peak"].data = {"x": list(d.peak.m_over_q_amu_per_z),
                                            "y": list(d.peak.transmission)}
        rows = [row for row in m.reach_rows(r, inputs.peak.point)
                if row["resolution_fwhm"] is not None]
        self.design_sources["reach"].data = {
            "x": [row["resolution_fwhm"] for row in rows],
            "y": [row["peak_transmission"] for row in rows],
            "lo": [row["resolution_fwhm"] - (row["resolution_fwhm_error"] or 0.0)
                   for row in rows],
            "hi": [row["resolution_fwhm"] + (row["resolution_fwhm_error"] or 0.0)
                   for row in rows]}
        numbers = m.design_numbers(d, inputs.peak.point)
        self.design_numbers.object = "<table>" + "".join(
            f"<tr><td>{k}</td><td style='text-align:right'>"
            f"<span data-name='design-{k}'>{v!r}</span></td></tr>"
            for k, v in numbers.items()) + "</table>"

    def _design_export(self, kind: str) -> Any:
        if self.design_result is None:
            return io.StringIO("")
        d, r, inputs = self.design_result
        writer = m.export_json if kind == "json" else m.export_csv
        return io.StringIO(writer(m.design_numbers(d, inputs.peak.point), m.design_argv(inputs),
                                  inputs, m.reach_rows(r, inputs.peak.point)))

    # -- calibration -----------------------------------------------------------
    def _build_calibration(self) -> None:
        # Uploads arrive as bytes in the browser's message and stay in
        # memory; the model writes them only into a temporary folder.
        self.scan_input = pn.widgets.FileInput(label="scan", accept=".csv,.txt", multiple=True,
                                               width=240)
        self.calibrant = pn.widgets.Select(label="calibrant", options=["", *m.CALIBRANT_SETS],
                                           value="", width=150)
        self.calibrant_mz = pn.widgets.TextInput(label="calibrant m/z", value="", width=240,
                                                 placeholder="e.g. 68.995 218.9856 501.9711")
        self.cal_errors = {key: pn.pane.HTML("", width=240, margin=(0, 10),
                                             css_classes=["field-error"])
                           for key in ("scan", "calibrant")}
        self.cal_button = pn.widgets.Button(label="Calibrate", color="primary", width=100)
        self.cal_cancel = pn.widgets.Button(label="Cancel calibration", width=140)
        self.cal_progress = pn.indicators.Progress(value=0, max=100, width=420)
        self.cal_message = pn.pane.HTML("", width=420)
        self.cal_numbers = pn.pane.HTML("", width=420)
        self.cal_command = pn.widgets.TextAreaInput(label="Copy as command (calibrate)",
                                                    width=420, height=110)
        self.cal_peaks = pn.Row()
        self.cal_residual_source = ColumnDataSource({"x": [], "y": [], "lo": [], "hi": []})
        rfig = figure(height=260, width=640, title="residuals after the fit",
                      x_axis_label="calibrant m/z", y_axis_label="residual [ppm]",
                      tools="pan,wheel_zoom,box_zoom,reset,save")
        rfig.scatter("x", "y", source=self.cal_residual_source, size=7, color="#1f5f99")
        rfig.add_layout(Whisker(source=self.cal_residual_source, base="x", lower="lo",
                                upper="hi", line_color="#1f5f99"))
        _ranged_by(rfig, self.cal_residual_source, ("x", "lo"), ("x", "hi"))
        self.cal_zero_source = ColumnDataSource({"x": [], "y": []})
        rfig.line("x", "y", source=self.cal_zero_source, color="#777777")
        self.cal_residuals = pn.pane.Bokeh(rfig)
        self.cal_view: m.CalibrationView | None = None
        self.cal_toml = pn.widgets.FileDownload(
            callback=lambda: io.StringIO("" if self.cal_view is None
                                         else self.cal_view.calibrated_toml),
            filename="calibrated.toml", label="calibrated profile", width=150)
        self.cal_profile = pn.widgets.FileDownload(
            callback=lambda: io.StringIO("" if self.cal_view is None else m.profile_toml(
                m.filter_profile(self.cal_view.inputs.peak))),
            filename="profile.toml", label="profile.toml", width=110)
        self.cal_json = pn.widgets.FileDownload(
            callback=lambda: io.StringIO("" if self.cal_view is None
                                         else m.calibration_json(self.cal_view)),
            filename="calibration.json", label="JSON", width=100)
        self.cal_csv = pn.widgets.FileDownload(
            callback=lambda: io.StringIO("" if self.cal_view is None
                                         else m.calibration_csv(self.cal_view)),
            filename="calibration.csv", label="CSV", width=100)
        self.cal_png = self._png_button(lambda: self._calibration_png(), "calibration.png")
        self._cal_id = 0
        self.cal_button.on_click(lambda _: self.start_calibration())
        self.cal_cancel.on_click(lambda _: self.cancel_calibration())
        self.scan_input.param.watch(lambda _: self._soon(self._check_scans), "value")
        for w in (self.calibrant, self.calibrant_mz):
            w.param.watch(lambda _: self._soon(self._check_calibrants), "value")

    def _cal_error(self, key: str, message: str | None) -> None:
        label = "scan" if key == "scan" else "calibrant"
        self.cal_errors[key].object = "" if not message else (
            f'<p role="alert" id="error-{key}" data-for="{label}" '
            f'style="color:#b00;margin:0;font-size:90%">{html.escape(message)}</p>')

    def _uploads(self) -> tuple[Any, ...] | str:
        uploads = m.check_uploads(self.scan_input.filename, self.scan_input.value)
        if isinstance(uploads, str):
            return uploads
        return m.read_uploads(uploads) or uploads

    def _check_scans(self) -> None:
        """A new upload is read as a scan at once; its message, if any,
        stands under the field, and the last run's results go."""
        uploads = self._uploads()
        self._cal_error("scan", uploads if isinstance(uploads, str) else None)
        self._clear_calibration()

    def _calibrants(self) -> str | list[float]:
        return m.parse_calibrants(self.calibrant.value, self.calibrant_mz.value)

    def _check_calibrants(self) -> None:
        """A message while typing only once something is given: an empty
        choice is told on Calibrate."""
        given = self._calibrants()
        typed = bool(self.calibrant.value or (self.calibrant_mz.value or "").strip())
        self._cal_error("calibrant", given if isinstance(given, str) and typed
                        and given.startswith("calibrant") else None)

    def calibration_inputs(self) -> tuple[m.CalibrationInputs | None, dict[str, str]]:
        errors: dict[str, str] = {}
        uploads = self._uploads()
        if isinstance(uploads, str):
            errors["scan"] = uploads
        given = self._calibrants()
        if isinstance(given, str) and given.startswith("calibrant"):
            errors["calibrant"] = given
        peak, more = self.peak_inputs()
        if peak is None:
            return None, {**errors, **more}
        if errors:
            return None, errors
        assert not isinstance(uploads, str)
        calibrants = given if isinstance(given, str) else tuple(given)
        return m.CalibrationInputs(peak=peak, scans=uploads, calibrants=calibrants), {}

    def _clear_calibration(self) -> None:
        self.cal_view = None
        self.cal_peaks.objects = []
        self.cal_residual_source.data = {"x": [], "y": [], "lo": [], "hi": []}
        self.cal_zero_source.data = {"x": [], "y": []}
        self.cal_numbers.object = ""
        self.cal_command.value = ""
        self.cal_progress.value = 0

    def start_calibration(self) -> None:
        """The mass fit on a worker thread. The library's mass fit reports
        no progress and cannot be stopped inside (about a second): Cancel,
        or a newer run, drops its result when it comes."""
        inputs, errors = self.calibration_inputs()
        with self._lock:
            self._cal_id += 1
            run_id = self._cal_id
        self._clear_calibration()
        for key in ("scan", "calibrant"):
            self._cal_error(key, errors.get(key))
        if inputs is None:
            others = [msg for key, msg in errors.items() if key not in self.cal_errors]
            self.cal_message.object = "".join(_alert(msg) for msg in others)
            return
        if importlib.util.find_spec("scipy") is None:
            self.cal_message.object = _alert(NO_SCIPY)
            return
        self.cal_command.value = m.command_line(m.calibration_argv(inputs))
        self.cal_progress.value = -1  # running, for as long as the fit takes
        self.cal_message.object = "<p role='status'>calibrating…</p>"
        doc = pn.state.curdoc
        on_doc = _scheduler(doc)

        def failed(error: BaseException) -> None:
            from rodvolt_tools import calibrate as cb

            # A scan the library cannot read is the upload field's fault.
            scan = isinstance(error, cb.ScanError)
            message = str(error) if scan else m._one_line(error)
            on_doc(lambda: self._calibration_failed(run_id, message, "scan" if scan else None))

        _in_background(f"calibrate-{run_id}", lambda: m.run_calibration(inputs),
                       lambda view: on_doc(lambda: self._calibration_done(run_id, view)),
                       failed)

    def cancel_calibration(self) -> None:
        with self._lock:
            self._cal_id += 1
        self.cal_progress.value = 0
        self.cal_message.object = "<p role='status'>cancelled</p>"

    def _calibration_failed(self, run_id: int, message: str, key: str | None) -> None:
        if self._cal_id != run_id:
            return
        self._clear_calibration()
        self.cal_progress.value = 0
        if key is not None:
            self._cal_error(key, message)
            self.cal_message.object = ""
        else:
            self.cal_message.object = _alert(message)

    def _calibration_done(self, run_id: int, view: m.CalibrationView) -> None:
        if self._cal_id != run_id:
            return
        self.cal_view = view
        self.cal_progress.value = 100
        self.cal_message.object = "<p role='status'>calibrated</p>"
        record = m.calibration_record(view)
        result = view.result
        figures = []
        for k, (peak, (mz, measured, _)) in enumerate(zip(result.peaks, result.shapes)):
            fig = figure(height=260, width=max(200, 640 // max(len(result.peaks), 1)),
                         title=f"{peak.name}", x_axis_label="m/z, calibrated",
                         y_axis_label="intensity less baseline" if k == 0 else "",
                         tools="pan,wheel_zoom,box_zoom,reset,save")
            fig.scatter(list(map(float, mz)), list(map(float, measured)), size=3,
                        color="#1f5f99", legend_label="measured")
            # The fit's model of a peak without the shape fit: its centre at
            # the calibrant's m/z; the measured centre and FWHM beside it.
            top = float(max(measured)) if len(measured) else 1.0
            fig.line([peak.m_over_q_amu_per_z] * 2, [0.0, top], color="#e07b00",
                     line_width=2, legend_label="calibrant m/z")
            fig.segment([peak.centre_mz - 0.5 * peak.fwhm_mz], [0.5 * top],
                        [peak.centre_mz + 0.5 * peak.fwhm_mz], [0.5 * top], color="#d62728",
                        line_width=3, legend_label="FWHM")
            # The figures are narrow and a legend would cover the peak: the
            # key is the caption above them.
            fig.legend.visible = False
            figures.append(pn.pane.Bokeh(fig))
        self.cal_peaks.objects = figures
        xs = [p.m_over_q_amu_per_z for p in result.peaks]
        ys = [p.residual_ppm for p in result.peaks]
        err = [p.centre_mz_error / p.m_over_q_amu_per_z * 1e6 for p in result.peaks]
        self.cal_residual_source.data = {"x": xs, "y": ys,
                                         "lo": [y - e for y, e in zip(ys, err)],
                                         "hi": [y + e for y, e in zip(ys, err)]}
        self.cal_zero_source.data = {"x": [min(xs), max(xs)], "y": [0.0, 0.0]}

        def cell(name: str, value: Any) -> str:
            return f"<span data-name='cal-{name}'>{value!r}</span>"

        rows = "".join(
            f"<tr><td>{name}</td><td style='text-align:right'>{cell(name, value)} ± "
            f"{cell(name + '_error', error)}</td></tr>"
            for name, (value, error) in result.parameters.items())
        rows += "".join(f"<tr><td>{name}</td><td style='text-align:right'>"
                        f"{cell(name, record[name])}</td></tr>"
                        for name in ("rms_residual_ppm_before", "rms_residual_ppm",
                                     "mass_fit_chi2_per_dof"))
        peaks = "".join(
            f"<tr><td>{html.escape(p['name'])}</td>"
            f"<td>{cell(f'centre_mz-{k}', p['centre_mz'])} ± "
            f"{cell(f'centre_mz_error-{k}', p['centre_mz_error'])}</td>"
            f"<td>{cell(f'residual_ppm-{k}', p['residual_ppm'])}</td></tr>"
            for k, p in enumerate(record["peaks"]))
        notes = "".join(f"<p style='font-size:85%'>{html.escape(n)}</p>" for n in result.notes)
        self.cal_numbers.object = (
            f"<table>{rows}</table><table><tr><th>calibrant</th><th>centre m/z</th>"
            f"<th>residual [ppm]</th></tr>{peaks}</table>{notes}")

    def _calibration_png(self) -> bytes | None:
        if self.cal_view is None:
            return None
        return m.calibration_png(self.cal_view)

    # -- PNG -------------------------------------------------------------------
    def _png_button(self, make: Callable[[], bytes | None], filename: str,
                    label: str = "PNG") -> pn.widgets.FileDownload:
        """A view's figure as the commands' --plot draws it, captioned with
        the command line that repeats it; without matplotlib, one line
        that says what is missing."""
        if not HAS_MATPLOTLIB:
            return pn.widgets.FileDownload(file=None, filename=filename, label=NO_PNG,
                                           disabled=True, width=300)

        def callback() -> Any:
            data = make()
            return io.BytesIO(b"" if data is None else data)

        return pn.widgets.FileDownload(callback=callback, filename=filename, label=label,
                                       width=100 if label == "PNG" else 110)

    def _point_png(self) -> bytes | None:
        view = self.point_view
        return None if view is None or view.point is None else m.point_png(view)

    def _peak_png(self) -> bytes | None:
        if self.peak_result is None or self.peak_inputs_done is None:
            return None
        peak, ideal = self.peak_result
        return m.peak_png(peak, ideal, self.peak_inputs_done)

    def _design_png(self, reach: bool) -> bytes | None:
        if self.design_result is None:
            return None
        d, r, inputs = self.design_result
        return m.reach_png(r, inputs) if reach else m.design_png(d, inputs)

    # -- layout --------------------------------------------------------------
    def view(self) -> pn.viewable.Viewable:
        point_tab = pn.Row(
            pn.Column(*map(self._field, ("r0_mm", "freq_mhz")), self.mode,
                      *map(self._field, ("mz", "resolution", "rf_v", "dc_v")),
                      self.model, *map(self._field, ("zone", "waveform")), self.rf_conv,
                      self.dc_conv, width=200),
            pn.Column(self.diagram, pn.Row(self.point_json, self.point_csv, self.point_png)),
            pn.Column(self.point_numbers, self.point_message, self.point_command))
        peak_tab = pn.Row(
            pn.Column(*map(self._field, ("rod_length_mm", "ion_energy_ev", "beam_radius_mm",
                                         "transverse_energy_ev")), self.rods,
                      self._field("rod_radius_ratio"), self.fringe,
                      *map(self._field, ("prefilter_length_mm", "ions", "points")),
                      pn.Row(self.run_button, self.cancel_button), width=220),
            pn.Column(self.peak_plot, pn.Row(self.peak_json, self.peak_csv, self.peak_png)),
            pn.Column(self.progress, self.peak_message, self.peak_numbers, self.peak_command))
        design_tab = pn.Row(
            pn.Column(pn.pane.Markdown("At the operating point's m/z, on the peak view's "
                                       "filter, source, ions and points."),
                      *map(self._field, ("target", "value", "windows")),
                      pn.Row(self.design_button, self.design_cancel), width=260),
            pn.Column(self.design_plots, pn.Row(self.design_json, self.design_csv,
                                                self.design_png, self.reach_png)),
            pn.Column(self.design_progress, self.design_message, self.design_numbers,
                      self.design_command))
        calibration_tab = pn.Row(
            pn.Column(pn.pane.Markdown("Scans of calibrants, fitted on the peak view's filter "
                                       "(the mass fit: gain and RF offset)."),
                      self.scan_input, self.cal_errors["scan"], self.calibrant,
                      self.calibrant_mz, self.cal_errors["calibrant"],
                      pn.Row(self.cal_button, self.cal_cancel), width=280),
            pn.Column(pn.pane.Markdown(
                "Each calibrant's peak on the calibrated axis: dots measured (baseline "
                "removed), orange the calibrant's m/z where the fitted map puts it, red the "
                "measured width at half height.", width=640, margin=(0, 10)),
                self.cal_peaks, self.cal_residuals,
                      pn.Row(self.cal_toml, self.cal_profile, self.cal_json, self.cal_csv,
                             self.cal_png)),
            pn.Column(self.cal_progress, self.cal_message, self.cal_numbers, self.cal_command))
        return pn.Tabs(("Operating point", point_tab), ("Peak", peak_tab),
                       ("Design and reach", design_tab), ("Calibration", calibration_tab),
                       dynamic=False)


def make_page(point: m.PointInputs, peak: m.PeakInputs,
              notice: str = "") -> pn.viewable.Viewable:
    page = Page(point, replace(peak, point=point))
    parts: list[Any] = [pn.pane.Markdown("## rodvolt: the quadrupole filter")]
    if notice:
        parts.append(pn.pane.Alert(notice, alert_type="warning"))
    return pn.Column(*parts, page.view())
