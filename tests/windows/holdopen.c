/* Holds a file open as another Windows program would (an editor, a copy under way, a virus
 * scanner): with no sharing at all, so that no one else may open it while it is held. Says
 * "held" on stdout once it holds the file, and lets go when its stdin (a pipe) closes; the
 * caller bounds it in time.
 *
 *     holdopen.exe PATH
 */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        fputs("usage: holdopen.exe PATH\n", stderr);
        return 2;
    }
    HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "holdopen: cannot open the file (error %lu)\n", GetLastError());
        return 1;
    }
    puts("held");
    fflush(stdout);
    char byte;
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, NULL) && read > 0)
        ;
    CloseHandle(file);
    return 0;
}
