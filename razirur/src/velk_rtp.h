#ifndef VELK_RTP_H
#define VELK_RTP_H

struct velk;

/* Process-wide RTP stack set-up and shut-down; both return 1. */
int velk_rtp_init();
int velk_rtp_exit();

/* Body of a core's RTP send thread; its argument is the core. */
void* velk_rtp_send_thread(void* core);
/* Wakes the RTP send thread, tells it to end and joins it; 1 when joined, else 0. */
int velk_rtp_threads_destroy(velk* core);

#endif
