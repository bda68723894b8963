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
} as const;
