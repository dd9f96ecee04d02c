// The window shell's file dialogs, loaded on first use: `const { save } = await import('./dialogs')`.
import { invoke } from './api'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenOptions {
  directory?: boolean
  multiple?: boolean
  defaultPath?: string
  title?: string
}

export interface SaveOptions {
  defaultPath?: string
  filters?: DialogFilter[]
  title?: string
}

// The chosen folder or file, or null when the user cancelled.
export function open(options: OpenOptions = {}): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|open', { options: Object.freeze({ ...options }) })
}

export function save(options: SaveOptions = {}): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', { options: Object.freeze({ ...options }) })
}
