/* /init of the emulator's initramfs: runs the statically linked test program
 * given at build time (TEST_PROGRAM, TEST_FILTER) with its output on the serial
 * console, prints its exit status and powers the machine off. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

int main(void)
{
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    const int tty = open("/dev/ttyS0", O_RDWR | O_NOCTTY);
    if (tty >= 0) {
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
    }
    printf("guest: starting %s\n", TEST_PROGRAM);
    fflush(stdout);
    int status = -1;
    const pid_t pid = fork();
    if (pid == 0) {
        execl(TEST_PROGRAM, TEST_PROGRAM, "--gtest_filter=" TEST_FILTER, "--gtest_color=no", (char*)NULL);
        perror("execl");
        _exit(127);
    }
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        printf("guest: test program exited with status %d\n", WEXITSTATUS(status));
    } else {
        printf("guest: test program did not exit normally (status %d)\n", status);
    }
    fflush(stdout);
    tcdrain(STDOUT_FILENO); /* the serial line's buffer is lost at power-off */
    sleep(1);
    sync();
    reboot(RB_POWER_OFF);
    for (;;) {
        pause();
    }
}
