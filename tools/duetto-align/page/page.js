// The listening page's player. duetto-align puts its data in the element
// #duetto-data: every version (performance) with its name, duration, audio
// and waveform overview, REF first; for every other version the time maps
// from and to REF (knots between which time is interpolated linearly) and
// its tempo relative to REF along REF's time; the labels, annotations of
// REF, as columns of their starts, ends and texts in REF's time.
//
// One version is current: its audio is heard, and its time is the page's
// position. Every other version's time is the current time mapped through
// REF, so all cursors show the same bar.
'use strict';
(() => {
  const data = JSON.parse(document.getElementById('duetto-data').textContent);
  const versions = data.versions;
  const count = versions.length;
  const colours = ['#3a3a3a', '#c0392b', '#1f6fb2', '#1e8449', '#b9770e', '#7d3c98', '#148f77', '#a04000', '#5d6d7e'];
  const colourOf = (v) => colours[v % colours.length];
  const fadeSec = 0.15;        // cross-fade when switching while playing
  const stepSec = 5;           // left and right arrow keys
  const haveFutureData = 3;    // HTMLMediaElement.HAVE_FUTURE_DATA

  // ----- Time maps -----

  // The time map from one file to another: interpolated linearly between
  // knots, one to one before the first and after the last, clamped to
  // [0, limit].
  class TimeMap {
    constructor(map) {
      this.from = map.from;
      this.to = map.to;
      this.limit = map.limit;
    }

    at(t) {
      const from = this.from;
      const to = this.to;
      const last = from.length - 1;
      let mapped;
      if (t <= from[0]) {
        mapped = to[0] + (t - from[0]);
      } else if (t >= from[last]) {
        mapped = to[last] + (t - from[last]);
      } else {
        let lo = 0;     // from[lo] <= t < from[hi]
        let hi = last;
        while (hi - lo > 1) {
          const mid = (lo + hi) >> 1;
          if (from[mid] <= t) lo = mid; else hi = mid;
        }
        mapped = to[lo] + (to[hi] - to[lo]) * (t - from[lo]) / (from[hi] - from[lo]);
      }
      return Math.min(Math.max(mapped, 0), this.limit);
    }
  }

  const fromRef = data.maps.map((m) => m && new TimeMap(m.fromRef));
  const toRef = data.maps.map((m) => m && new TimeMap(m.toRef));

  function versionIndex(version) {
    if (Number.isInteger(version) && version >= 0 && version < count) return version;
    if (typeof version === 'string') {
      const found = versions.findIndex((v) => v.name === version);
      if (found >= 0) return found;
    }
    throw new RangeError(`no version ${JSON.stringify(version)}: give 0 to ${count - 1} or a name`);
  }

  function seconds(value) {
    const t = Number(value);
    if (!Number.isFinite(t)) throw new TypeError(`${JSON.stringify(value)} is not a time in seconds`);
    return t;
  }

  const clampTime = (v, t) => Math.min(Math.max(t, 0), versions[v].duration);

  // The time in version `to` matching time t of version `from`, through REF.
  function mapTime(from, t, to) {
    if (from === to) return clampTime(to, t);
    const ref = from === 0 ? t : toRef[from].at(t);
    return to === 0 ? clampTime(0, ref) : fromRef[to].at(ref);
  }

  // ----- Audio -----

  // The status line: every recording that cannot be played, then what
  // went wrong when playback last started, if anything did.
  const statusLine = document.getElementById('status');
  const unplayable = [];
  let startProblem = '';
  const updateStatus = () => { statusLine.textContent = unplayable.concat(startProblem || []).join(' '); };
  const showStartProblem = (text) => { startProblem = text; updateStatus(); };

  // Audio inside the page is base64 in a script element of its own; it is
  // played from a blob, which media elements seek in quickly.
  function embeddedUrl(v) {
    const holder = document.getElementById(`duetto-audio-${v}`);
    const text = atob(holder.textContent.trim());
    holder.textContent = '';
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
    return URL.createObjectURL(new Blob([bytes], { type: holder.dataset.mime }));
  }

  function fileShown(url) {
    try {
      return decodeURI(url);
    } catch (e) {
      return url;
    }
  }

  const players = versions.map((v, i) => {
    const audio = new Audio();
    audio.preload = 'auto';
    audio.addEventListener('error', () => {
      unplayable.push(`Cannot play ${v.name}` + (v.audio ? ` (looked for ${fileShown(v.audio)} from the page's folder).` : '.'));
      updateStatus();
    });
    audio.addEventListener('ended', () => {
      if (clock.playing && clock.version === i) stop(versions[i].duration);
    });
    audio.src = v.audio !== null ? v.audio : embeddedUrl(i);
    return audio;
  });

  function setVolume(audio, volume) {
    audio.volume = Math.min(1, Math.max(0, volume));
  }

  function startAudio(audio) {
    return audio.play().then(() => true, (error) => {
      if (error.name !== 'AbortError') showStartProblem(`The audio did not start (${error.message}); the cursors run on without it.`);
      return false;
    });
  }

  // ----- The clock -----

  // While playing, the current audio element's own time is followed each
  // time it moves on; between its updates, and when it cannot play at all
  // (no output device, playback refused), the page's timer carries on from
  // the last time it gave.
  const clock = { version: 0, time: 0, playing: false, wallSec: 0, heard: -1 };
  const nowSec = () => performance.now() / 1000;

  function currentTime() {
    if (!clock.playing) return clock.time;
    const audio = players[clock.version];
    const wall = nowSec();
    if (!audio.paused && !audio.seeking && audio.readyState >= haveFutureData && audio.currentTime !== clock.heard) {
      clock.heard = audio.currentTime;
      clock.time = audio.currentTime;
      clock.wallSec = wall;
    }
    return clampTime(clock.version, clock.time + (wall - clock.wallSec));
  }

  function setClock(version, t) {
    clock.version = version;
    clock.time = t;
    clock.wallSec = nowSec();
    clock.heard = -1;
  }

  // ----- Cross-fades -----

  let fade = null;

  function finishFade() {
    if (!fade) return;
    clearInterval(fade.timer);
    fade.out.pause();
    setVolume(fade.out, 1);
    setVolume(fade.into, 1);
    fade = null;
  }

  function startFade(out, into) {
    finishFade();
    const start = nowSec();
    fade = { out, into, timer: setInterval(() => {
      const f = Math.min(1, (nowSec() - start) / fadeSec);
      setVolume(out, 1 - f);
      setVolume(into, f);
      if (f >= 1) finishFade();
    }, 15) };
  }

  // ----- Playing, seeking, switching -----

  let frameRequested = false;

  function play() {
    if (clock.playing) return Promise.resolve();
    const v = clock.version;
    if (clock.time >= versions[v].duration - 0.01) clock.time = 0;
    const audio = players[v];
    setVolume(audio, 1);
    if (Math.abs(audio.currentTime - clock.time) > 0.001) audio.currentTime = clock.time;
    setClock(v, clock.time);
    clock.playing = true;
    requestFrame();
    updateControls();
    const asked = clock.wallSec;
    return startAudio(audio).then((started) => {
      // The timer starts again from when the audio did, if it has not
      // been heard yet.
      if (started && clock.playing && clock.wallSec === asked && clock.heard < 0) clock.wallSec = nowSec();
      if (started) showStartProblem('');
    });
  }

  function stop(atTime) {
    clock.time = atTime;
    clock.playing = false;
    finishFade();
    players.forEach((a) => a.pause());
    updateControls();
    render();
  }

  function pause() {
    if (clock.playing) stop(currentTime());
  }

  function toggle() {
    if (clock.playing) pause(); else play();
  }

  // Makes version v current at time t of it, without a fade (a jump).
  function seek(v, t) {
    const time = clampTime(v, t);
    finishFade();
    if (v !== clock.version) players[clock.version].pause();
    setClock(v, time);
    const audio = players[v];
    audio.currentTime = time;
    if (clock.playing) {
      setVolume(audio, 1);
      startAudio(audio);
    }
    render();
  }

  // Makes version v current at the musical position of the current one.
  function switchTo(v) {
    if (v === clock.version) return;
    const from = clock.version;
    const time = mapTime(from, currentTime(), v);
    finishFade();
    const audio = players[v];
    audio.currentTime = time;
    setClock(v, time);
    if (clock.playing) {
      setVolume(audio, 0);
      startAudio(audio);
      startFade(players[from], audio);
    }
    render();
  }

  // ----- Drawing -----

  function formatTime(t) {
    const m = Math.floor(t / 60);
    const s = t - 60 * m;
    return `${m}:${s < 10 ? '0' : ''}${s.toFixed(1)}`;
  }

  // Sizes a canvas to its box at the screen's resolution; drawing is then
  // in CSS pixels.
  function prepareCanvas(canvas) {
    const box = canvas.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(box.width * ratio));
    canvas.height = Math.max(1, Math.round(box.height * ratio));
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { ctx, width: box.width, height: box.height };
  }

  function decodeOverview(text) {
    const raw = atob(text);
    const peaks = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) peaks[i] = raw.charCodeAt(i);
    return peaks;
  }

  const overviews = versions.map((v) => decodeOverview(v.overview));

  function drawWave(v, canvas) {
    const { ctx, width, height } = prepareCanvas(canvas);
    const peaks = overviews[v];
    const middle = height / 2;
    ctx.clearRect(0, 0, width, height);
    ctx.fillStyle = colourOf(v);
    ctx.globalAlpha = 0.75;
    const columns = Math.max(1, Math.floor(width));
    for (let x = 0; x < columns; ++x) {
      const first = Math.floor(x * peaks.length / columns);
      const end = Math.max(first + 1, Math.floor((x + 1) * peaks.length / columns));
      let peak = 0;
      for (let i = first; i < end && i < peaks.length; ++i) peak = Math.max(peak, peaks[i]);
      const half = Math.max(0.5, peak / 255 * (middle - 1));
      ctx.fillRect(x, middle - half, 1, 2 * half);
    }
    ctx.globalAlpha = 1;
  }

  // A step of time that reads as round on a clock (1, 2 or 5 times a power
  // of ten below ten seconds, then 10, 15 and 30 s, 1, 2, 5, 10, 15 and 30
  // minutes, then whole hours), for about `ticks` intervals over span.
  const clockSteps = [10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
  function tickStep(span, ticks) {
    const raw = span / ticks;
    if (raw <= 5) {
      const power = Math.pow(10, Math.floor(Math.log10(raw)));
      for (const m of [1, 2, 5, 10]) if (m * power >= raw) return m * power;
    }
    for (const step of clockSteps) if (step >= raw) return step;
    return 3600 * Math.ceil(raw / 3600);
  }

  const refDuration = versions[0].duration;
  const longest = Math.max(...versions.map((v) => v.duration));
  const margin = { left: 50, right: 20, top: 8, bottom: 26 };
  // The cursor's dot on the charts; the axes' numbers keep clear of it.
  const dotRadius = 5;

  // The plot area of a chart and its scales: REF's time across, y up.
  function frameOf(width, height, yLow, yHigh, yScale) {
    const w = Math.max(10, width - margin.left - margin.right);
    const h = Math.max(10, height - margin.top - margin.bottom);
    const fy = yScale || ((y) => y);
    return {
      x: (t) => margin.left + t / refDuration * w,
      y: (value) => margin.top + h - (fy(value) - fy(yLow)) / (fy(yHigh) - fy(yLow)) * h,
      timeAt: (px) => Math.min(refDuration, Math.max(0, (px - margin.left) / w * refDuration)),
      left: margin.left, right: margin.left + w, top: margin.top, bottom: margin.top + h,
    };
  }

  // The multiples of step from 0 to span.
  function ticksOf(span, step) {
    const ticks = [];
    for (let k = 0; k * step <= span + 1e-9; ++k) ticks.push(k * step);
    return ticks;
  }

  const tickTime = (t) => formatTime(t).replace(/\.0$/, '');

  // Draws the grid and its numbers; the chart's canvas keeps the ticks in
  // data-x-ticks and data-y-ticks (seconds, or the values) for scripts.
  // xMarks, when given, are the x ticks instead of round times: { t, text }.
  function drawAxes(canvas, ctx, f, yTicks, yLabel, xMarks) {
    ctx.strokeStyle = '#d0d0d0';
    ctx.fillStyle = '#5c5c5c';
    ctx.lineWidth = 1;
    ctx.font = '11px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    const marks = xMarks || ticksOf(refDuration, tickStep(refDuration, Math.max(2, Math.floor((f.right - f.left) / 70))))
      .map((t) => ({ t, text: tickTime(t) }));
    const xTicks = marks.map((m) => m.t);
    for (const m of marks) {
      const x = Math.round(f.x(m.t)) + 0.5;
      ctx.beginPath(); ctx.moveTo(x, f.top); ctx.lineTo(x, f.bottom); ctx.stroke();
      ctx.fillText(m.text, x, f.bottom + dotRadius + 2);
    }
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    for (const value of yTicks) {
      const y = Math.round(f.y(value)) + 0.5;
      ctx.beginPath(); ctx.moveTo(f.left, y); ctx.lineTo(f.right, y); ctx.stroke();
      ctx.fillText(yLabel(value), f.left - dotRadius - 3, y);
    }
    canvas.dataset.xTicks = xTicks.join(' ');
    canvas.dataset.yTicks = yTicks.join(' ');
    ctx.strokeStyle = '#9a9a9a';
    ctx.strokeRect(f.left + 0.5, f.top + 0.5, f.right - f.left, f.bottom - f.top);
  }

  // A line through f(t) for t across REF, broken where f gives null.
  function drawCurve(ctx, f, colour, valueAt, dashed) {
    ctx.strokeStyle = colour;
    ctx.lineWidth = 2;
    ctx.setLineDash(dashed ? [5, 4] : []);
    ctx.beginPath();
    let drawing = false;
    const columns = Math.max(2, Math.round(f.right - f.left));
    for (let c = 0; c <= columns; ++c) {
      const t = c / columns * refDuration;
      const value = valueAt(t);
      if (value === null) { drawing = false; continue; }
      if (drawing) ctx.lineTo(f.x(t), f.y(value)); else ctx.moveTo(f.x(t), f.y(value));
      drawing = true;
    }
    ctx.stroke();
    ctx.setLineDash([]);
  }

  function tempoAt(v, t) {
    const tempo = data.tempo[v];
    const i = Math.min(tempo.values.length - 1, Math.round(t / tempo.stepSec));
    return tempo.values[i];
  }

  // The tempo chart's range follows the tempi (never less than 0.8 to
  // 1.25) as far as a sixteenth and sixteen times REF's; tempi beyond are
  // drawn at the edge and marked there.
  const tempoFloor = 1 / 16;
  const tempoCeiling = 16;
  function tempoRange() {
    let low = 0.8;
    let high = 1.25;
    for (let v = 1; v < count; ++v) {
      for (const value of data.tempo[v].values) {
        if (value === null) continue;
        low = Math.min(low, Math.max(tempoFloor, value));
        high = Math.max(high, Math.min(tempoCeiling, value));
      }
    }
    return { low: Math.max(tempoFloor, low / 1.05), high: Math.min(tempoCeiling, high * 1.05) };
  }
  const tempoLimits = tempoRange();
  const clampTempo = (value) => Math.min(tempoLimits.high, Math.max(tempoLimits.low, value));
  const tempoTickValues = [1 / 16, 1 / 8, 1 / 4, 1 / 3, 1 / 2, 2 / 3, 0.8, 1, 1.25, 1.5, 2, 3, 4, 6, 8, 12, 16];
  const tempoText = (value) => (value < 0.25 ? `1/${Math.round(1 / value)}` : `${Math.round(value * 100) / 100}`);

  const charts = {
    path: { base: document.getElementById('path-chart'), marks: document.getElementById('path-marks'), frame: null },
    tempo: { base: document.getElementById('tempo-chart'), marks: document.getElementById('tempo-marks'), frame: null },
    beats: { base: document.getElementById('beats-chart'), marks: document.getElementById('beats-marks'), frame: null },
  };

  // ----- A score as REF: the tempo of each version beat by beat over its bars -----

  // data.beats: the score's beats (their times, bars and counts) and each
  // other version's tempo at them; the score's own tempo is worked out here
  // by the same rule (the beats either side over the time they take).
  const beats = data.beats || null;
  if (beats) {
    document.getElementById('beats-figure').hidden = false;
    const sec = beats.sec;
    beats.bpm[0] = sec.map((_, i) => {
      const before = Math.max(0, i - 1);
      const after = Math.min(sec.length - 1, i + 1);
      const took = sec[after] - sec[before];
      return took > 0 ? 60 * (after - before) / took : null;
    });
  }

  function bpmRange() {
    let low = Infinity;
    let high = -Infinity;
    for (const values of beats.bpm) {
      for (const value of values) {
        if (value === null) continue;
        low = Math.min(low, value);
        high = Math.max(high, value);
      }
    }
    if (!(low <= high)) return { low: 0, high: 240 };
    const pad = Math.max(5, (high - low) * 0.1);
    return { low: Math.max(0, low - pad), high: high + pad };
  }

  // The tempo of version v at REF's time t, between the beats either side.
  function bpmAt(v, t) {
    const sec = beats.sec;
    const values = beats.bpm[v];
    if (!sec.length || t < sec[0] || t > sec[sec.length - 1]) return null;
    let lo = 0;
    let hi = sec.length - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (sec[mid] <= t) lo = mid; else hi = mid;
    }
    if (values[lo] === null || values[hi] === null) return null;
    const span = sec[hi] - sec[lo];
    return span > 0 ? values[lo] + (values[hi] - values[lo]) * (t - sec[lo]) / span : values[lo];
  }

  function drawBeatsChart() {
    if (!beats) return;
    const { ctx, width, height } = prepareCanvas(charts.beats.base);
    const range = bpmRange();
    const f = frameOf(width, height, range.low, range.high);
    charts.beats.frame = f;
    ctx.clearRect(0, 0, width, height);
    // Bars along the bottom, their numbers at least 36 px apart.
    const bars = [];
    let lastX = -Infinity;
    beats.sec.forEach((t, i) => {
      if (beats.beat[i] !== 1 || f.x(t) - lastX < 36) return;
      lastX = f.x(t);
      bars.push({ t, text: String(beats.bar[i]) });
    });
    const raw = (range.high - range.low) / Math.max(2, Math.floor((f.bottom - f.top) / 30));
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map((m) => m * power).find((m) => m >= raw);
    const ticks = [];
    for (let value = Math.ceil(range.low / step) * step; value <= range.high + 1e-9; value += step) ticks.push(value);
    drawAxes(charts.beats.base, ctx, f, ticks, (value) => String(Math.round(value * 10) / 10), bars);
    for (let v = 0; v < count; ++v) {
      ctx.strokeStyle = colourOf(v);
      ctx.lineWidth = 2;
      ctx.setLineDash(v === 0 ? [5, 4] : []);
      ctx.beginPath();
      let drawing = false;
      beats.sec.forEach((t, i) => {
        const value = beats.bpm[v][i];
        if (value === null) { drawing = false; return; }
        if (drawing) ctx.lineTo(f.x(t), f.y(value)); else ctx.moveTo(f.x(t), f.y(value));
        drawing = true;
      });
      ctx.stroke();
      ctx.setLineDash([]);
    }
    charts.beats.base.dataset.range = `${range.low} ${range.high}`;
  }

  function drawPathChart() {
    const { ctx, width, height } = prepareCanvas(charts.path.base);
    const f = frameOf(width, height, 0, longest);
    charts.path.frame = f;
    ctx.clearRect(0, 0, width, height);
    const ticks = ticksOf(longest, tickStep(longest, Math.max(2, Math.floor((f.bottom - f.top) / 40))));
    drawAxes(charts.path.base, ctx, f, ticks, tickTime);
    drawCurve(ctx, f, colourOf(0), (t) => t, true);
    for (let v = 1; v < count; ++v) drawCurve(ctx, f, colourOf(v), (t) => fromRef[v].at(t), false);
  }

  function drawTempoChart() {
    const { ctx, width, height } = prepareCanvas(charts.tempo.base);
    const f = frameOf(width, height, tempoLimits.low, tempoLimits.high, Math.log);
    charts.tempo.frame = f;
    ctx.clearRect(0, 0, width, height);
    // Ticks at least 14 px apart, 1 always among them.
    const ticks = [];
    for (const value of tempoTickValues.filter((x) => x >= tempoLimits.low && x <= tempoLimits.high)) {
      if (ticks.length && Math.abs(f.y(value) - f.y(ticks[ticks.length - 1])) < 14) {
        if (value !== 1) continue;
        ticks.pop();
      }
      ticks.push(value);
    }
    drawAxes(charts.tempo.base, ctx, f, ticks, tempoText);
    drawCurve(ctx, f, colourOf(0), () => 1, true);
    let clipped = 0;
    for (let v = 1; v < count; ++v) {
      drawCurve(ctx, f, colourOf(v), (t) => {
        const value = tempoAt(v, t);
        return value === null ? null : clampTempo(value);
      }, false);
      // A small triangle at the edge, pointing out, over every stretch of
      // tempi beyond the range.
      ctx.fillStyle = colourOf(v);
      const columns = Math.max(2, Math.round(f.right - f.left));
      let last = -Infinity;
      for (let c = 0; c <= columns; ++c) {
        const t = c / columns * refDuration;
        const value = tempoAt(v, t);
        if (value === null || (value >= tempoLimits.low && value <= tempoLimits.high)) continue;
        ++clipped;
        const x = f.x(t);
        if (x - last < 8) continue;
        last = x;
        const up = value > tempoLimits.high;
        const y = up ? f.top : f.bottom;
        ctx.beginPath();
        ctx.moveTo(x - 4, y + (up ? 6 : -6));
        ctx.lineTo(x + 4, y + (up ? 6 : -6));
        ctx.lineTo(x, y);
        ctx.fill();
      }
    }
    charts.tempo.base.dataset.range = `${tempoLimits.low} ${tempoLimits.high}`;
    charts.tempo.base.dataset.clipped = String(clipped);
  }

  function drawMarks(chart, valueAt) {
    const { ctx, width, height } = prepareCanvas(chart.marks);
    const f = chart.frame;
    ctx.clearRect(0, 0, width, height);
    const refTime = mapTime(clock.version, currentTime(), 0);
    const x = f.x(refTime);
    ctx.strokeStyle = '#1c1c1c';
    ctx.lineWidth = 1;
    ctx.beginPath(); ctx.moveTo(x, f.top); ctx.lineTo(x, f.bottom); ctx.stroke();
    for (let v = 0; v < count; ++v) {
      const value = valueAt(v, refTime);
      if (value === null) continue;
      ctx.fillStyle = colourOf(v);
      ctx.beginPath();
      ctx.arc(x, f.y(value), v === clock.version ? dotRadius : 3.5, 0, 2 * Math.PI);
      ctx.fill();
      if (v === clock.version) { ctx.strokeStyle = '#1c1c1c'; ctx.stroke(); }
    }
  }

  // ----- The labels -----

  // The labels (annotations of REF) on every row: a mark at each one's time
  // in that row's recording, a band for a region, and the texts where they
  // fit side by side. A page may hold a million of them, so their times in
  // each recording are found a batch at a time between frames, marks are
  // drawn per pixel column (as many as fall in one drawn as one, darker),
  // and only the texts that fit are put in the page.
  const labels = data.labels;
  const labelCount = labels.start.length;
  const labelBatch = 25000;
  const labelTextPx = 96;     // the widest a label's text is drawn
  const labelGapPx = 6;       // between two texts
  const markSpacingPx = 4;    // the least room between two marks drawn as lines
  const labelFont = '11px system-ui, sans-serif';
  const mapped = versions.map(() => ({ start: new Float64Array(labelCount), end: new Float64Array(labelCount), done: 0 }));
  let labelsDrawnResolve = null;
  const labelsDrawn = new Promise((resolve) => { labelsDrawnResolve = resolve; });

  function mapLabelBatch(v) {
    const m = mapped[v];
    const end = Math.min(labelCount, m.done + labelBatch);
    for (let i = m.done; i < end; ++i) {
      m.start[i] = mapTime(0, labels.start[i], v);
      m.end[i] = Math.max(m.start[i], mapTime(0, labels.end[i], v));
    }
    m.done = end;
  }

  const measure = document.createElement('canvas').getContext('2d');
  measure.font = labelFont;
  const textWidth = (text) => Math.min(labelTextPx, Math.ceil(measure.measureText(text).width) + 4);

  // Per pixel column of a row `width` px wide: how many labels start there,
  // how many regions cover it, its first label and its first with a text.
  function labelColumns(v, width) {
    const m = mapped[v];
    const duration = versions[v].duration;
    const starts = new Uint32Array(width);
    const cover = new Int32Array(width + 1);
    const first = new Int32Array(width).fill(-1);
    const any = new Int32Array(width).fill(-1);
    const column = (t) => Math.min(width - 1, Math.max(0, Math.floor(t / duration * width)));
    for (let i = 0; i < m.done; ++i) {
      const x = column(m.start[i]);
      ++starts[x];
      if (m.end[i] > m.start[i]) {
        ++cover[x];
        --cover[Math.max(x + 1, Math.min(width, Math.ceil(m.end[i] / duration * width)))];
      }
      if (any[x] < 0 || m.start[i] < m.start[any[x]]) any[x] = i;
      if (labels.text[i] && (first[x] < 0 || m.start[i] < m.start[first[x]])) first[x] = i;
    }
    for (let x = 1; x <= width; ++x) cover[x] += cover[x - 1];
    return { starts, cover, first, any };
  }

  function drawLabels(v) {
    const r = rows[v];
    const { ctx, width, height } = prepareCanvas(r.labelCanvas);
    ctx.clearRect(0, 0, width, height);
    r.texts.replaceChildren();
    r.columns = null;
    if (!labelCount || width < 1) return;
    const columns = labelColumns(v, Math.max(1, Math.floor(width)));
    r.columns = columns;
    const n = columns.starts.length;
    for (let x = 0; x < n; ++x) {
      if (!columns.cover[x]) continue;
      ctx.fillStyle = `rgba(240, 164, 0, ${Math.min(0.36, 0.12 * columns.cover[x])})`;
      ctx.fillRect(x, 0, 1, height);
    }
    // A mark with room around it is a dashed line across the row; marks
    // crowded closer than markSpacingPx are thinned into a strip along the
    // row's foot, darker where more labels fall.
    const crowded = (x) => {
      for (let d = 1; d < markSpacingPx; ++d) {
        if ((x - d >= 0 && columns.starts[x - d]) || (x + d < n && columns.starts[x + d])) return true;
      }
      return columns.starts[x] > 1;
    };
    ctx.strokeStyle = '#8a5a00';
    ctx.lineWidth = 1;
    ctx.setLineDash([3, 2]);
    ctx.beginPath();
    for (let x = 0; x < n; ++x) {
      if (!columns.starts[x] || crowded(x)) continue;
      ctx.moveTo(x + 0.5, 0);
      ctx.lineTo(x + 0.5, height);
    }
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = '#8a5a00';
    for (let x = 0; x < n; ++x) {
      if (!columns.starts[x] || !crowded(x)) continue;
      ctx.globalAlpha = Math.min(1, 0.35 + 0.1 * Math.log2(columns.starts[x]));
      ctx.fillRect(x, height - 5, 1, 5);
    }
    ctx.globalAlpha = 1;
    // The texts, from the left, each where the one before has ended.
    let free = 0;
    const duration = versions[v].duration;
    for (let x = 0; x < n; ++x) {
      const i = columns.first[x];
      if (i < 0 || x < free) continue;
      const room = n - x - 2;   // the text stands 2 px right of its mark
      if (room < 24) break;
      const w = Math.min(textWidth(labels.text[i]), room);
      const mark = document.createElement('span');
      mark.className = 'label-text';
      mark.dataset.time = String(mapped[v].start[i]);
      mark.style.left = `${mapped[v].start[i] / duration * 100}%`;
      mark.style.maxWidth = `${w}px`;
      mark.textContent = labels.text[i];
      r.texts.append(mark);
      free = x + w + labelGapPx;
    }
  }

  // The label nearest px on row v, within 3 px, for the row's tooltip.
  function labelNear(v, px) {
    const columns = rows[v].columns;
    if (!columns) return -1;
    for (const d of [0, -1, 1, -2, 2, -3, 3]) {
      const x = Math.floor(px) + d;
      if (x < 0 || x >= columns.any.length || columns.any[x] < 0) continue;
      return columns.first[x] >= 0 ? columns.first[x] : columns.any[x];
    }
    return -1;
  }

  // Maps the labels onto each row a batch at a time, with a pause between
  // batches for the page to respond, and draws each row once it is done.
  function mapLabels() {
    let v = 0;
    const step = () => {
      if (v >= count) {
        labelsDrawnResolve();
        return;
      }
      mapLabelBatch(v);
      if (mapped[v].done >= labelCount) {
        drawLabels(v);
        ++v;
      }
      setTimeout(step, 0);
    };
    step();
  }

  // ----- The rows -----

  const rowsBox = document.getElementById('rows');
  const rows = versions.map((v, i) => {
    const row = document.createElement('div');
    row.className = 'row';
    row.tabIndex = 0;
    row.setAttribute('role', 'button');
    row.dataset.version = String(i);
    row.style.setProperty('--colour', colourOf(i));
    const label = document.createElement('div');
    label.className = 'label';
    const name = document.createElement('span');
    name.className = 'name';
    name.title = v.name;
    if (i < 9) {
      const key = document.createElement('span');
      key.className = 'key';
      key.textContent = String(i + 1);
      name.append(key);
    }
    name.append(i === 0 ? `${v.name} (reference)` : v.name);
    const time = document.createElement('span');
    time.className = 'time';
    label.append(name, time);
    const wave = document.createElement('div');
    wave.className = 'wave';
    const canvas = document.createElement('canvas');
    const labelCanvas = document.createElement('canvas');
    labelCanvas.className = 'label-marks';
    const texts = document.createElement('div');
    texts.className = 'label-texts';
    const cursor = document.createElement('div');
    cursor.className = 'cursor';
    wave.append(canvas, labelCanvas, texts, cursor);
    row.append(label, wave);
    row.setAttribute('aria-label', `${v.name}${i === 0 ? ', the reference' : ''}` +
      (i < 9 ? `: key ${i + 1} or Enter switches to it` : ': Enter switches to it'));
    row.addEventListener('click', () => switchTo(i));
    wave.addEventListener('click', (event) => {
      event.stopPropagation();
      const box = wave.getBoundingClientRect();
      seek(i, (event.clientX - box.left) / box.width * v.duration);
    });
    wave.addEventListener('mousemove', (event) => {
      const near = labelNear(i, event.clientX - wave.getBoundingClientRect().left);
      if (near < 0) wave.removeAttribute('title');
      else wave.title = `${labels.text[near]} (${formatTime(mapped[i].start[near])})`;
    });
    rowsBox.append(row);
    return { row, time, wave, canvas, labelCanvas, texts, cursor, columns: null };
  });

  // A click on a chart goes to that moment of REF, in the current version.
  for (const chart of beats ? [charts.path, charts.tempo, charts.beats] : [charts.path, charts.tempo]) {
    const box = chart.base.parentElement;
    box.addEventListener('click', (event) => {
      const refTime = chart.frame.timeAt(event.clientX - box.getBoundingClientRect().left);
      seek(clock.version, mapTime(0, refTime, clock.version));
    });
  }

  const legend = document.getElementById('legend');
  versions.forEach((v, i) => {
    const item = document.createElement('li');
    item.style.setProperty('--colour', colourOf(i));
    const swatch = document.createElement('i');
    if (i === 0) swatch.className = 'dashed';
    const name = document.createElement('span');
    name.textContent = i === 0 ? `${v.name} (reference)` : v.name;
    name.title = v.name;
    item.append(swatch, name);
    legend.append(item);
  });
  document.getElementById('tempo-window').textContent = String(data.tempoWindowSec);

  const playButton = document.getElementById('play');
  const clockText = document.getElementById('clock');
  const playingText = document.getElementById('playing');
  playButton.addEventListener('click', toggle);

  function updateControls() {
    playButton.textContent = clock.playing ? 'Pause' : 'Play';
    playButton.setAttribute('aria-pressed', String(clock.playing));
  }

  function drawStatic() {
    rows.forEach((r, i) => {
      drawWave(i, r.canvas);
      if (mapped[i].done >= labelCount) drawLabels(i);
    });
    drawPathChart();
    drawTempoChart();
    drawBeatsChart();
    render();
  }

  function render() {
    const t = currentTime();
    rows.forEach((r, i) => {
      const ti = mapTime(clock.version, t, i);
      r.cursor.style.left = `${ti / versions[i].duration * 100}%`;
      r.time.textContent = `${formatTime(ti)} / ${formatTime(versions[i].duration)}`;
      r.row.classList.toggle('current', i === clock.version);
      r.row.setAttribute('aria-pressed', String(i === clock.version));
    });
    clockText.textContent = formatTime(t);
    playingText.textContent = versions[clock.version].name;
    playingText.title = versions[clock.version].name;
    drawMarks(charts.path, (v, refTime) => mapTime(0, refTime, v));
    drawMarks(charts.tempo, (v, refTime) => {
      if (v === 0) return 1;
      const value = tempoAt(v, refTime);
      return value === null ? null : clampTempo(value);
    });
    if (beats) drawMarks(charts.beats, bpmAt);
  }

  function requestFrame() {
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(() => {
      frameRequested = false;
      if (!clock.playing) return;
      const t = currentTime();
      if (t >= versions[clock.version].duration) {
        stop(versions[clock.version].duration);
        return;
      }
      render();
      requestFrame();
    });
  }

  // ----- Keys -----

  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const onButton = event.target instanceof HTMLButtonElement;
    if (event.key === ' ') {
      if (onButton) return;   // the button's own click toggles
      event.preventDefault();
      toggle();
    } else if (event.key >= '1' && event.key <= '9' && Number(event.key) <= count) {
      event.preventDefault();
      switchTo(Number(event.key) - 1);
    } else if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
      event.preventDefault();
      seek(clock.version, currentTime() + (event.key === 'ArrowLeft' ? -stepSec : stepSec));
    } else if (event.key === 'Home') {
      event.preventDefault();
      seek(clock.version, 0);
    } else if (event.key === 'Enter' && event.target.classList && event.target.classList.contains('row')) {
      event.preventDefault();
      switchTo(Number(event.target.dataset.version));
    }
  });

  let resizeRequested = false;
  window.addEventListener('resize', () => {
    if (resizeRequested) return;
    resizeRequested = true;
    requestAnimationFrame(() => { resizeRequested = false; drawStatic(); });
  });

  updateControls();
  drawStatic();
  mapLabels();

  // ----- For tests and scripts -----

  window.duetto = Object.freeze({
    versions: Object.freeze(versions.map((v) => Object.freeze({ name: v.name, duration: v.duration }))),
    position: () => ({ version: clock.version, time: currentTime() }),
    seek: (version, sec) => { seek(versionIndex(version), seconds(sec)); },
    switchTo: (version) => { switchTo(versionIndex(version)); },
    map: (fromVersion, sec, toVersion) => mapTime(versionIndex(fromVersion), seconds(sec), versionIndex(toVersion)),
    play,
    pause: () => { pause(); },
    // The labels in the given version's time: [{start, end, text}].
    labels: (version) => {
      const v = versionIndex(version);
      return labels.start.map((t, i) => ({ start: mapTime(0, t, v), end: Math.max(mapTime(0, t, v), mapTime(0, labels.end[i], v)), text: labels.text[i] }));
    },
    // Resolves once every row shows all its labels.
    labelsDrawn: () => labelsDrawn,
  });
})();
