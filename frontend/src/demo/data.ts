// The fixed data of demo mode: twelve tracks and one prepared session.

export const DEMO_SESSION_ID = '0123456789abcdef0123456789abcdef';

export interface DemoTrack {
  path: string;
  title: string;
  artist: string;
  bpm: number;
  camelot: string;
  energy: number;
  bpm_source: string;
  key_source: string;
  energy_src: string;
}

const ROWS: Array<[string, number, string, number]> = [
  ['Noche de Travesura', 96, '8A', 6],
  ['Gasolina 2026', 96, '8B', 7],
  ['Perreo Lunar', 94, '9B', 7],
  ['Calor de Verano', 95, '9A', 6],
  ['Baja Conmigo', 97, '10A', 7],
  ['Reina del Caos', 98, '10B', 8],
  ['Medianoche RD', 99, '11B', 8],
  ['Fuego Cruzado', 100, '11A', 9],
  ['Sin Frenos', 100, '12A', 9],
  ['Ultimo Round', 98, '12B', 8],
  ['Brisa y Humo', 95, '1A', 6],
  ['Cierre Dorado', 93, '1B', 5],
];

export function demoTracks(): DemoTrack[] {
  return ROWS.map(([title, bpm, camelot, energy], i) => ({
    path: `C:/Demo/${String(i + 1).padStart(2, '0')} - ${title}.mp3`,
    title,
    artist: 'Demo',
    bpm,
    camelot,
    energy,
    bpm_source: 'rekordbox',
    key_source: 'mixedInKey',
    energy_src: 'mixedInKey',
  }));
}

export const DEMO_BRANDS = ['serato', 'rekordbox', 'virtualdj', 'djay'] as const;
