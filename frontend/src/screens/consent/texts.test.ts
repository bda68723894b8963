import { describe, expect, test } from 'vitest';
import { emptyPolicy } from '../../state/connectors';
import { blockReason, blockedSummary, questionPrompt, questionStatement, unavailableTitle } from './index';

const block = (brand: 'serato' | 'rekordbox' | 'djay', fields: Array<'bpm' | 'key'>, state: 'error' | 'empty' | 'not_found' = 'error', code: string | null = null) => ({
  brand, state, code, fields, connector: {},
});

describe('consent and connector texts', () => {
  test.each([
    [{ field: 'bpm', count: 1, source: 'rekordbox' }, '1 archivo no tiene BPM de Rekordbox.', '¿Usar Zelto para analizarlo? Si no, se descarta el track completo.'],
    [{ field: 'key', count: 4, source: 'mixedInKey' }, '4 archivos no tienen Key de Mixed In Key.', '¿Usar Zelto para analizarlos? Si no, se descartan los tracks completos.'],
  ] as const)('question %j', (q, statement, prompt) => {
    expect(questionStatement(q)).toBe(statement);
    expect(questionPrompt(q)).toBe(prompt);
  });

  test('blocked summary and titles', () => {
    expect(blockedSummary([block('serato', ['bpm']), block('rekordbox', ['key'])], 7)).toBe(
      'Sin Serato ni Rekordbox, Zelto tiene que escuchar los 7 temas para sacar el BPM y la tonalidad. Puede tardar bastante.',
    );
    expect(blockedSummary([block('djay', ['key'])], 1)).toBe('Sin djay Pro, Zelto tiene que escuchar 1 tema para sacar la tonalidad. Puede tardar bastante.');
    expect(unavailableTitle(['Serato'])).toBe('Serato no está disponible');
    expect(unavailableTitle(['Serato', 'Rekordbox', 'djay Pro'])).toBe('Serato, Rekordbox y djay Pro no están disponibles');
  });

  test('block reasons: state, policy copy, built-in text', () => {
    const policy = { ...emptyPolicy(), copy: { malformed: 'Texto de la política' } };
    expect(blockReason(block('serato', ['bpm'], 'empty'), policy)).toBe('Tu biblioteca está vacía.');
    expect(blockReason(block('serato', ['bpm'], 'error', 'malformed'), policy)).toBe('Texto de la política');
    expect(blockReason(block('serato', ['bpm'], 'error', null), emptyPolicy())).toBe(
      'No pudimos comprobar tu biblioteca. Vuelve a intentarlo; si sigue fallando, usa otra fuente.',
    );
  });
});
