import { describe, expect, it } from 'vitest';
import { isHarmonicallyUsable, keyRelation, signedBpm, tempoPair, transitionBetween, type TrackLike } from './harmonic';

const track = (camelot: string, bpm: number, extra: Partial<TrackLike> = {}): TrackLike => ({
  path: `/m/${camelot}-${bpm}.mp3`, camelot, bpm, energy: 6, ...extra,
});

describe('harmonically usable', () => {
  it.each([
    ['complete track', {}, true],
    ['conflict', { conflict: true }, false],
    ['key error', { key_source: 'error' }, false],
    ['zero bpm', { bpm: 0 }, false],
    ['infinite bpm', { bpm: Infinity }, false],
    ['bpm as text', { bpm: '120' }, false],
    ['blank key', { camelot: '  ' }, false],
    ['unknown key', { camelot: '??' }, false],
    ['question key', { camelot: ' ? ' }, false],
    ['no energy', { energy: undefined }, false],
    ['zero energy', { energy: 0 }, false],
  ])('%s', (_name, patch, expected) => {
    expect(isHarmonicallyUsable({ ...track('8A', 124), ...patch })).toBe(expected);
  });
});

describe('key relation from the previous code', () => {
  it.each([
    ['8A', '8A', 'same'],
    ['12B', '1B', 'primary'],
    ['1B', '12B', 'primary'],
    ['5A', '5B', 'primary'],
    ['5A', '7A', 'extended'],
    ['5A', '3A', 'extended'],
    ['5A', '12A', 'modulation'],
    ['5A', '12B', 'modulation'],
    ['5A', '1A', 'lastResort'],
    ['5A', '9A', 'lastResort'],
    ['5A', '8A', 'none'],
    [' 5 a', '6A', 'primary'],
    ['??', '5A', 'none'],
    ['A', '5A', 'none'],
    ['x5A', '5A', 'none'],
  ])('%s -> %s is %s', (prev, next, relation) => {
    expect(keyRelation(prev, next)).toBe(relation);
  });
});

describe('entry and exit tempo', () => {
  const wendra = (change: unknown, extra: Partial<TrackLike> = {}) =>
    track('8A', 128, { bpm_source: 'audio', bpm_ver: 20, tempo_change: change, ...extra });
  const categorical = (sections: unknown, bpm = 128) =>
    track('8A', bpm, { bpm_source: 'audio', categorical: { result: { bpm, grid_mode: { stable_sections: sections } } } });

  it.each<[string, TrackLike, [number, number]]>([
    ['second engine, doubled pair', wendra([62, 66]), [124, 132]],
    ['second engine, ratio within 5 %', wendra([120, 123]), [128, 128]],
    ['second engine, pair at bpm', wendra([126, 134]), [126, 134]],
    ['second engine, reviewed bpm ignores the pair', wendra([62, 66], { bpm_review: { bpm: 128 } }), [128, 128]],
    ['second engine, tags as source', wendra([62, 66], { bpm_source: 'rekordbox' }), [128, 128]],
    ['second engine, other version', wendra([62, 66], { bpm_ver: 19 }), [128, 128]],
    ['second engine, non-positive entry', wendra([0, 66]), [128, 128]],
    ['categorical sections', categorical([{ duration: 4, bpm: 100 }, { duration: 20, bpm: 124 }, { duration: 30, bpm: 66 }]), [124, 132]],
    ['categorical exit near entry', categorical([{ duration: 20, bpm: 126 }, { duration: 30, bpm: 127 }]), [128, 128]],
    ['categorical without long exit', categorical([{ duration: 10, bpm: 120 }, { duration: 11, bpm: 140 }]), [128, 128]],
    ['categorical bad section', categorical([{ duration: 20, bpm: 120 }, { duration: 0, bpm: 140 }]), [128, 128]],
    ['plain track', track('8A', 126), [126, 126]],
  ])('%s', (_name, t, pair) => {
    expect(tempoPair(t)).toEqual(pair);
  });
});

describe('local transition labels', () => {
  it.each([
    ['8A', 126, '9A', 128, '±1 rueda | +2 BPM', 'perfect'],
    ['8A', 126, '9A', 130, '±1 rueda · BPM amplio | +4 BPM', 'acceptable'],
    ['8A', 126, '9A', 135, '±1 rueda · salto BPM | +9 BPM', 'forced'],
    ['8A', 126, '8A', 126, 'Misma key', 'perfect'],
    ['8A', 126, '10A', 125.5, '±2 rueda | -0.5 BPM', 'acceptable'],
    ['5A', 120, '12A', 120, 'Dominante', 'acceptable'],
    ['5A', 120, '1A', 120, 'Último recurso', 'forced'],
    ['5A', 120, '8A', 124, 'Puente · BPM amplio | +4 BPM', 'forced'],
    ['5A', 120, '??', 120, 'Metadata armónica incompleta', 'forced'],
  ])('%s %s -> %s %s', (a, ab, b, bb, label, quality) => {
    expect(transitionBetween(track(a, ab), track(b, bb))).toEqual({ transition: label, quality });
  });

  it('uses the exit tempo of the previous and the entry tempo of the next track', () => {
    const prev = track('8A', 128, { bpm_source: 'audio', bpm_ver: 20, tempo_change: [62, 66] }); // exit 132
    const next = track('9A', 134);
    expect(transitionBetween(prev, next).transition).toBe('±1 rueda | +2 BPM');
  });

  it.each([[0, '+0'], [2, '+2'], [-0.25, '-0.25'], [1.23456789, '+1.23457'], [1 / 3, '+0.333333']])('signed %s', (d, text) => {
    expect(signedBpm(d)).toBe(text);
  });
});
