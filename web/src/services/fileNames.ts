// File names made from user or production names: the characters that no file system on the
// user's side takes in a name become "_".

export function safeFileName(name: string): string {
  return name.replace(/[\\/:*?"<>|]/g, '_');
}
