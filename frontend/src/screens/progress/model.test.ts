import { describe, expect, test } from 'vitest';
import { countOf, currentLine, elapsedText, headingText, logStats, percentOf, remainingText } from './model';

const p = (current: number, total: number, phase?: 'metadata' | 'analyze', name = '') => ({ current, total, name, phase });

describe('progress figures', () => {
  test.each([
    [p(3, 10), 10, 30, 3, '~23s'],
    [p(12, 10), 10, 100, 10, 'casi listo'],
    [p(5, 0), 10, 0, 5, '—'],
    [p(0, 10), 10, 0, 0, '—'],
    [p(2, 200), 100, 1, 2, '~165m 0s'],
  ])('%j after %is: %i%% count %i, remaining %s', (prog, elapsed, pct, count, remaining) => {
    expect(percentOf(prog)).toBe(pct);
    expect(countOf(prog)).toBe(count);
    expect(remainingText(prog, elapsed)).toBe(remaining);
  });

  test('remaining time waits two seconds', () => {
    expect(remainingText(p(1, 10), 1)).toBe('—');
    expect(remainingText(p(1, 10), 2)).toBe('~18s');
  });

  test('elapsed text', () => {
    expect(elapsedText(59)).toBe('59s');
    expect(elapsedText(61)).toBe('1m 1s');
  });

  test('headings and the current line', () => {
    expect(headingText(p(1, 4, 'metadata'))).toBe('Leyendo metadata de tu librería');
    expect(headingText(p(4, 4))).toBe('Procesando catálogo final…');
    expect(headingText(p(1, 4))).toBe('Detectando BPM, tonalidad y energía');
    expect(headingText(p(1, 4), 'Claude')).toBe('Analizando 1 de 4 canciones');
    expect(currentLine(p(0, 4, undefined, 'Iniciando...'), 1)).toBe('Detectando beats por minuto…');
    expect(currentLine(p(0, 4, 'metadata'), 1)).toBe('Leyendo tags y conectores DJ…');
    expect(currentLine(p(0, 4, undefined, 'Track A'), 1)).toBe('Track A');
  });

  test('log statistics', () => {
    const s = logStats([
      { kind: 'track', id: 1, camelot: '8A', energy: 6, cached: true },
      { kind: 'track', id: 2, camelot: '?', energy: 8 },
      { kind: 'track', id: 3, camelot: '8A', energy: null },
      { kind: 'warning', id: 4, text: 'w' },
      { kind: 'error', id: 5, text: 'e' },
    ]);
    expect([s.fresh, s.cached, s.warnings, s.errors, s.meanEnergy, s.keys]).toEqual([2, 1, 1, 1, 7, 1]);
  });
});
