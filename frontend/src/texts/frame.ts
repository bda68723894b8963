// Texts of the frame (header, toasts), word for word.
export const T = {
  product: 'Zelto Key',
  kicker: 'Hecho por un DJ, para DJs',
  stepsLabel: 'Etapas del proyecto',
  stepLibrary: 'Biblioteca',
  stepConfigure: 'Configuración',
  stepSet: 'Tu set',
  djSession: 'Sesión DJ: ',
  settings: 'Ajustes',
  close: 'Cerrar',
  storageLost:
    'No se pudieron guardar tus ajustes en este equipo: solo duran mientras Zelto Key siga abierto. Si el disco está lleno, libera espacio y vuelve a abrir Zelto Key.',
} as const;
