// Entry of the test kernel: 32-bit protected mode, paging off, EAX = boot-arguments address.
// Two entry points at fixed offsets of the image select the variant; nothing here may use an absolute
// address, because the loader places the image wherever the (possibly slid) link address says.
        .code32
        .section .entry, "ax", @progbits

        .globl tk_entry_normal
tk_entry_normal:                        // image offset 0
        movl    $0, %ecx
        jmp     tk_common

        .balign 16, 0xcc
        .globl tk_entry_recovery
tk_entry_recovery:                      // image offset 16: the recovery system's kernel
        movl    $1, %ecx
        jmp     tk_common

        // Image offset 32: where the image lies relative to its Mach-O header and data segment.
        // make_kernel.py fills it once the layout is known; see image_info.h.
        .balign 32, 0xcc
        .globl tk_image_info
tk_image_info:
        .ascii  "TKIMAGE1"
        .long   0, 0, 0, 0
        .quad   0

        // Image offset 64: room for a multiboot header, written only into the copy that the standalone
        // QEMU check boots with -kernel (make_kernel.py multiboot); the kernel-cache image leaves it zero.
        .balign 64, 0xcc
        .globl tk_multiboot_header
tk_multiboot_header:
        .fill   8, 4, 0

        // Image offset 96: the standalone entry. Multiboot gives no stack and no boot arguments, so the
        // standalone copy patches the immediates: the stack top (offset 97), the boot-arguments address
        // (offset 102) and the variant (offset 107).
        .globl tk_entry_standalone
tk_entry_standalone:
        movl    $0, %esp
        movl    $0, %eax
        movl    $0, %ecx
        jmp     tk_common

        .balign 16, 0xcc
tk_common:
        // Nothing below changes EFLAGS before they are saved (mov, lea, call and pop leave them alone).
        movl    %eax, %esi              // boot arguments
        movl    %esp, %edi              // the caller's stack pointer, reported, then left
        movl    %ss, %edx
        movl    %edx, %ebp              // SS as received
        movl    %ds, %edx
        movl    %edx, %ss               // the one push below goes through the flat data segment
        call    1f
1:      popl    %ebx
        leal    (tk_entry_normal - 1b)(%ebx), %ebx      // run-time address of the image
        leal    (tk_stack_top - tk_entry_normal)(%ebx), %esp
        pushfl
        popl    %eax
        cld
        subl    $8, %esp                // 16-byte alignment at the call
        pushl   %ebp                    // ss
        pushl   %edi                    // caller esp
        pushl   %eax                    // eflags
        pushl   %ebx                    // image base
        pushl   %ecx                    // variant
        pushl   %esi                    // boot arguments
        call    tk_main
2:      cli
        hlt
        jmp     2b

        .section .stack, "aw", @progbits
        .balign 16
        .skip   16384
        .globl tk_stack_top
tk_stack_top:
