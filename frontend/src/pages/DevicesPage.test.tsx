import { act, fireEvent, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DapPreset, DeviceProfile, SaveDeviceProfileInput } from '../bridge/types';
import { makeProfile, makeVolume } from '../test/devices';
import { flushPromises, installFakeBridge, type FakeBridge } from '../test/fake-bridge';
import { renderApp } from '../test/render-app';
import { BUILTIN_PRESETS } from './devices/presets';

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const settle = async () => {
  await act(flushPromises);
  await act(flushPromises);
};
const main = () => document.querySelector('main') as HTMLElement;
const button = (name: string | RegExp) => within(main()).getByRole('button', { name });
const queryButton = (name: string | RegExp) => within(main()).queryByRole('button', { name });
const alertText = () => within(main()).queryByRole('alert')?.textContent ?? null;
const text = (t: string | RegExp) => within(main()).queryByText(t);
const rowOf = (name: string) => within(main()).getByText(name).closest('li') as HTMLElement;

async function openPage() {
  const view = renderApp('/devices');
  await settle();
  return view;
}

/** A back end that keeps its saved profiles, so reloads show what the commands did. */
function profileStore(fake: FakeBridge, initial: DeviceProfile[] = []) {
  let profiles = [...initial];
  fake.answer('list_device_profiles', () => profiles);
  fake.answer('save_device_profile', ({ input }) => {
    const given = input as SaveDeviceProfileInput;
    const saved = makeProfile(profiles.length + 1, given.name, {
      root_path: given.root_path,
      supported_formats: given.supported_formats ?? [],
      folder_template: given.folder_template ?? '',
      preset_id: given.preset_id ?? null,
    });
    profiles = [...profiles, saved];
    return saved;
  });
  fake.answer('delete_device_profile', ({ id }) => {
    profiles = profiles.filter((p) => p.id !== id);
    return null;
  });
}

describe('devices: volumes and saved devices', () => {
  it('lists volumes with sizes, marks saved ones, and shows connected and disconnected devices', async () => {
    const fake = installFakeBridge();
    fake.answer('list_detected_volumes', [
      makeVolume('FAKEDAP'),
      makeVolume('CARD', { filesystem: 'unknown', free_bytes: 1536, total_bytes: 1048575 }),
    ]);
    profileStore(fake, [
      makeProfile(1, 'FAKEDAP', { preset_id: 'fiio_m7', supported_formats: ['flac', 'mp3'] }),
      makeProfile(2, 'Old Player', { root_path: '/media/u/GONE' }),
    ]);
    await openPage();

    const volumes = within(main()).getByRole('list', { name: 'Detected volumes' });
    const dap = within(volumes).getByText('FAKEDAP').closest('li') as HTMLElement;
    expect(within(dap).getByText('12.0 GB free of 64.0 GB · exfat')).toBeTruthy();
    expect(within(dap).getByText('Saved')).toBeTruthy();
    expect(within(dap).queryByRole('button', { name: 'Select as DAP' })).toBeNull();
    const card = within(volumes).getByText('CARD').closest('li') as HTMLElement;
    expect(within(card).getByText('1.5 KB free of 1024.0 KB')).toBeTruthy();
    expect(within(card).getByRole('button', { name: 'Select as DAP' })).toBeTruthy();

    const saved = within(main()).getByRole('list', { name: 'Saved devices' });
    const connected = within(saved).getByText('FAKEDAP').closest('li') as HTMLElement;
    expect(within(connected).getByText('Connected')).toBeTruthy();
    expect(connected.querySelector('.device-status-dot.connected')).toBeTruthy();
    expect(within(connected).getByText('Preset')).toBeTruthy();
    expect(connected.textContent).toContain(
      '.flac, .mp3 · {artist}/{album} (kept with the profile; syncs write Music/{artist}/{album}/NN - {title})',
    );
    // A long name can be read whole.
    expect(within(saved).getByText('FAKEDAP').getAttribute('title')).toBe('FAKEDAP');
    expect(within(connected).getByRole('button', { name: 'Browse' })).toBeTruthy();
    expect(within(connected).getByRole('button', { name: 'Sync' })).toBeTruthy();
    const gone = within(saved).getByText('Old Player').closest('li') as HTMLElement;
    expect(within(gone).getByText('Disconnected')).toBeTruthy();
    expect(within(gone).queryByText('Preset')).toBeNull();
    expect(
      within(gone)
        .getAllByRole('button')
        .map((b) => b.getAttribute('title')),
    ).toEqual(['Remove device profile']);
  });

  it('with nothing found: both empty states say the next step', async () => {
    installFakeBridge();
    renderApp('/devices');
    await settle();
    expect(text('No removable volumes found')).toBeTruthy();
    expect(text(/Connect a USB device, SD card, or DAP and click Scan\./)).toBeTruthy();
    expect(text('No saved devices')).toBeTruthy();
    expect(text(/select it as a DAP to create a device profile/)).toBeTruthy();
  });

  it('outside the desktop app: the preview notice instead of the empty state, and no error', async () => {
    const fake = installFakeBridge();
    fake.isDesktopShell = false;
    renderApp('/devices');
    await settle();
    expect(
      text(/^Volume detection requires the desktop app\. In the browser preview, this section shows the UI shell\./),
    ).toBeTruthy();
    expect(text('No removable volumes found')).toBeNull();
    expect(alertText()).toBeNull();
  });

  it('a failed volume load shows its fixed text; a failed profile load is silent; Scan clears and retries', async () => {
    const fake = installFakeBridge();
    fake.fail('list_detected_volumes', 'Cannot read /Volumes: denied');
    fake.fail('list_device_profiles', 'database is locked');
    await openPage();
    expect(alertText()).toBe('Failed to detect volumes');
    expect(text('No saved devices')).toBeTruthy();

    const held = fake.hold('list_detected_volumes');
    fireEvent.click(button('Scan'));
    await settle();
    expect(alertText()).toBeNull();
    expect((button('Scanning...') as HTMLButtonElement).disabled).toBe(true);
    expect(text('No removable volumes found')).toBeNull();
    await act(() => held.release([makeVolume('FAKEDAP')]));
    await settle();
    expect(within(main()).getByText('FAKEDAP')).toBeTruthy();
    expect((button('Scan') as HTMLButtonElement).disabled).toBe(false);
  });

  it('delete asks first: dismissed keeps the device, accepted removes it, a failure shows its fixed text', async () => {
    const fake = installFakeBridge();
    profileStore(fake, [makeProfile(4, 'Walk "Man"')]);
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await openPage();
    fireEvent.click(button('Remove device profile Walk "Man"'));
    await settle();
    expect(confirm).toHaveBeenCalledWith('Remove "Walk "Man"" from your saved devices?');
    expect(fake.callsOf('delete_device_profile')).toEqual([]);

    fake.fail('delete_device_profile', 'disk I/O error');
    confirm.mockReturnValue(true);
    fireEvent.click(button('Remove device profile Walk "Man"'));
    await settle();
    expect(alertText()).toBe('Failed to delete device profile');

    profileStore(fake, [makeProfile(4, 'Walk "Man"')]);
    fireEvent.click(button('Remove device profile Walk "Man"'));
    await settle();
    expect(fake.callsOf('delete_device_profile').at(-1)).toEqual({ id: 4 });
    expect(text('No saved devices')).toBeTruthy();
  });

  it('"Browse" opens the device content view and its back link returns', async () => {
    const fake = installFakeBridge();
    fake.answer('list_detected_volumes', [makeVolume('FAKEDAP')]);
    profileStore(fake, [makeProfile(1, 'FAKEDAP')]);
    await openPage();
    fireEvent.click(button('Browse'));
    await settle();
    expect(within(main()).getByRole('heading', { level: 1, name: 'FAKEDAP' })).toBeTruthy();
    fireEvent.click(button('Back to Devices'));
    await settle();
    expect(within(main()).getByRole('heading', { level: 1, name: 'Devices' })).toBeTruthy();
  });
});

describe('devices: set-up', () => {
  const pills = () =>
    within(within(main()).getByRole('group', { name: 'Supported formats' }))
      .getAllByRole('button')
      .filter((b) => b.getAttribute('aria-pressed') === 'true')
      .map((b) => b.textContent);
  const nameField = () => within(main()).getByRole('textbox', { name: 'Device name' }) as HTMLInputElement;
  const templateField = () => within(main()).getByRole('textbox', { name: 'Folder template' }) as HTMLInputElement;
  const saveButton = () => (queryButton('Save Device Profile') ?? button('Saving...')) as HTMLButtonElement;

  async function setUp(fake: FakeBridge, volumeName = 'FAKEDAP') {
    fake.answer('list_detected_volumes', [makeVolume(volumeName)]);
    await openPage();
    fireEvent.click(within(rowOf(volumeName)).getByRole('button', { name: 'Select as DAP' }));
    await settle();
  }

  it('starts from the defaults every time, also after an earlier set-up was changed', async () => {
    const fake = installFakeBridge();
    await setUp(fake);
    expect(document.activeElement).toBe(within(main()).getByRole('heading', { level: 1, name: 'Set Up DAP' }));
    expect(text('Configure "FAKEDAP" as a Digital Audio Player')).toBeTruthy();
    expect(text('/media/u/FAKEDAP')).toBeTruthy();
    expect(nameField().value).toBe('FAKEDAP');
    expect(pills()).toEqual(['.mp3', '.flac', '.m4a', '.ogg', '.wav']);
    expect(templateField().value).toBe('{artist}/{album}');
    expect(button('Choose Preset')).toBeTruthy();
    expect(text('Preview: /media/u/FAKEDAP/Harbor Moths/Paper Lighthouse/track.mp3')).toBeTruthy();

    fireEvent.change(nameField(), { target: { value: 'Changed' } });
    fireEvent.click(button('.flac'));
    fireEvent.click(button('.opus'));
    fireEvent.click(button('{genre}/{artist}/{album}'));
    expect(pills()).toEqual(['.mp3', '.m4a', '.ogg', '.opus', '.wav']); // pills keep the choice order
    expect(text('Preview: /media/u/FAKEDAP/Rock/Harbor Moths/Paper Lighthouse/track.mp3')).toBeTruthy();
    // The template never moves the files: the line under the preview says where they go.
    expect(
      text(
        'A sync writes it to: /media/u/FAKEDAP/Music/Harbor Moths/Paper Lighthouse/01 - track.mp3. ' +
          'The template is kept with the profile; syncs use the fixed layout Music/{artist}/{album}/NN - {title}.',
      ),
    ).toBeTruthy();
    fireEvent.click(button('Cancel'));
    await settle();
    fireEvent.click(within(rowOf('FAKEDAP')).getByRole('button', { name: 'Select as DAP' }));
    await settle();
    expect(nameField().value).toBe('FAKEDAP');
    expect(pills()).toEqual(['.mp3', '.flac', '.m4a', '.ogg', '.wav']);
    expect(templateField().value).toBe('{artist}/{album}');
  });

  it('Save is disabled without a name, without a format, and while saving', async () => {
    const fake = installFakeBridge();
    await setUp(fake);
    fireEvent.change(nameField(), { target: { value: '   ' } });
    expect(saveButton().disabled).toBe(true);
    fireEvent.submit(nameField().form!);
    await settle();
    expect(fake.callsOf('save_device_profile')).toEqual([]);
    fireEvent.change(nameField(), { target: { value: 'DAP' } });
    expect(saveButton().disabled).toBe(false);
    for (const format of ['.mp3', '.flac', '.m4a', '.ogg', '.wav']) fireEvent.click(button(format));
    expect(saveButton().disabled).toBe(true);
    fireEvent.click(button('.aac'));
    const held = fake.hold('save_device_profile');
    fireEvent.click(saveButton());
    await settle();
    expect(saveButton().textContent).toBe('Saving...');
    expect(saveButton().disabled).toBe(true);
    fireEvent.submit(nameField().form!);
    await settle();
    expect(held.waiting).toBe(1);
    await act(() => held.release(makeProfile(1, 'DAP')));
  });

  it('saves the exact input, says so for 3000 ms, returns to the list and reloads it', async () => {
    vi.useFakeTimers();
    const fake = installFakeBridge();
    profileStore(fake);
    await setUp(fake);
    fireEvent.change(nameField(), { target: { value: '  My Walkman  ' } });
    fireEvent.click(button('.flac'));
    fireEvent.click(button('.aiff'));
    fireEvent.click(button('.flac'));
    fireEvent.change(templateField(), { target: { value: ' Music/{artist}/{album} ' } });
    const profileLoads = fake.callsOf('list_device_profiles').length;
    fireEvent.keyDown(nameField(), { key: 'Enter' });
    fireEvent.submit(nameField().form!);
    await settle();
    const [sent] = fake.callsOf('save_device_profile');
    expect(fake.callsOf('save_device_profile')).toHaveLength(1);
    expect(JSON.stringify(sent.input)).toBe(
      JSON.stringify({
        name: 'My Walkman',
        root_path: '/media/u/FAKEDAP',
        supported_formats: ['mp3', 'm4a', 'ogg', 'wav', 'aiff', 'flac'],
        folder_template: ' Music/{artist}/{album} ',
        preset_id: null,
      }),
    );
    expect(within(main()).getByRole('heading', { level: 1, name: 'Devices' })).toBeTruthy();
    expect(within(main()).getByRole('status').textContent).toBe('"My Walkman" saved as a DAP');
    expect(fake.callsOf('list_device_profiles')).toHaveLength(profileLoads + 1);
    expect(within(rowOf('FAKEDAP')).getByText('Saved')).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(2999));
    expect(text('"My Walkman" saved as a DAP')).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(text('"My Walkman" saved as a DAP')).toBeNull();
  });

  it('a failed save shows the fixed text, keeps the form; the text survives Cancel and clears on the next set-up', async () => {
    const fake = installFakeBridge();
    fake.fail('save_device_profile', 'Device root overlaps a music folder');
    await setUp(fake);
    fireEvent.change(nameField(), { target: { value: 'Mine' } });
    fireEvent.click(button('Save Device Profile'));
    await settle();
    expect(alertText()).toBe('Failed to save device profile');
    expect(nameField().value).toBe('Mine');
    expect(saveButton().disabled).toBe(false);
    fireEvent.click(button('Cancel'));
    await settle();
    expect(within(main()).getByRole('heading', { level: 1, name: 'Devices' })).toBeTruthy();
    expect(alertText()).toBe('Failed to save device profile');
    fireEvent.click(within(rowOf('FAKEDAP')).getByRole('button', { name: 'Select as DAP' }));
    await settle();
    expect(alertText()).toBeNull();
  });
});

describe('devices: preset picker', () => {
  const dialog = () => document.querySelector('[role="dialog"]') as HTMLElement;
  const groups = () =>
    within(dialog())
      .queryAllByRole('group')
      .map((g) => g.getAttribute('aria-label'));
  const models = () => Array.from(dialog().querySelectorAll('.preset-option-model')).map((m) => m.textContent);
  const search = (value: string) => fireEvent.change(within(dialog()).getByRole('searchbox'), { target: { value } });

  async function openPicker(fake: FakeBridge) {
    fake.answer('list_detected_volumes', [makeVolume('FAKEDAP')]);
    await openPage();
    fireEvent.click(button('Select as DAP'));
    await settle();
    fireEvent.click(button('Choose Preset'));
    await settle();
  }

  it('an empty answer shows the built-in 40, grouped; the search field has the focus', async () => {
    const fake = installFakeBridge();
    await openPicker(fake);
    expect(fake.callsOf('list_dap_presets')).toEqual([{}]);
    expect(within(dialog()).getByRole('heading', { name: 'Choose DAP Preset' })).toBeTruthy();
    expect(document.activeElement).toBe(within(dialog()).getByRole('searchbox'));
    expect(models()).toHaveLength(40);
    expect(groups().slice(7, 11)).toEqual(['HiBy', 'Hidizs', 'iBasso', 'Lotoo']);
    expect((within(dialog()).getByRole('button', { name: /Apply Preset/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('searches, keeps a hidden selection, clears it on a second click', async () => {
    const fake = installFakeBridge();
    fake.answer('list_dap_presets', BUILTIN_PRESETS);
    await openPicker(fake);
    search('WALKMAN');
    expect(groups()).toEqual(['Sony']);
    expect(models()).toEqual(['NW-A306 Walkman', 'NW-ZX707 Walkman', 'NW-WM1AM2 Walkman', 'NW-A55 Walkman']);
    fireEvent.click(within(dialog()).getByRole('button', { name: /NW-A55 Walkman/ }));
    search('ipod');
    expect(models()).toEqual(['iPod Classic', 'iPod Nano', 'iPod Touch', 'iPod Shuffle']);
    const detail = within(dialog()).getByLabelText('Selected preset');
    expect(detail.textContent).toContain('Sony NW-A55 Walkman');
    expect(detail.textContent).toContain('Transcode to: .flac');
    expect((within(dialog()).getByRole('button', { name: /Apply Preset/ }) as HTMLButtonElement).disabled).toBe(false);
    search('nothing like it');
    expect(within(dialog()).getByText('No presets match your search')).toBeTruthy();
    search('a55');
    fireEvent.click(within(dialog()).getByRole('button', { name: /NW-A55 Walkman/ }));
    expect(within(dialog()).queryByLabelText('Selected preset')).toBeNull();
  });

  it('Apply fills formats and template, keeps the name, and names the preset', async () => {
    const fake = installFakeBridge();
    await openPicker(fake);
    fireEvent.change(within(main()).getByRole('textbox', { name: 'Device name' }), { target: { value: 'Pocket' } });
    search('ka17');
    fireEvent.click(within(dialog()).getByRole('button', { name: /AK PA10/ }));
    expect(within(dialog()).getByText(/Format list may vary by firmware version/)).toBeTruthy();
    fireEvent.click(within(dialog()).getByRole('button', { name: /Apply Preset/ }));
    await settle();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    const on = within(within(main()).getByRole('group', { name: 'Supported formats' }))
      .getAllByRole('button')
      .filter((b) => b.getAttribute('aria-pressed') === 'true')
      .map((b) => b.textContent);
    expect(on).toEqual(['.mp3', '.flac', '.m4a', '.aac', '.ogg', '.wav', '.wma', '.aiff']); // pills in choice order
    expect((within(main()).getByRole('textbox', { name: 'Device name' }) as HTMLInputElement).value).toBe('Pocket');
    expect(text('Astell&Kern AK PA10')).toBeTruthy();
    expect(text('(likely correct)')).toBeTruthy();
    expect(text('Pre-filled from preset. You can adjust these manually.')).toBeTruthy();
    expect(document.activeElement).toBe(button('Change Preset'));

    fireEvent.click(button('Save Device Profile'));
    await settle();
    const input = fake.callsOf('save_device_profile')[0].input as SaveDeviceProfileInput;
    expect(input.supported_formats).toEqual(['flac', 'mp3', 'm4a', 'aac', 'ogg', 'wav', 'aiff', 'wma']);
    expect(input.preset_id).toBe('astell_kern_ka17');
    expect(input.folder_template).toBe('{artist}/{album}');
  });

  it('a failed load shows the no-match text; Escape, the close button and the backdrop close without applying', async () => {
    const fake = installFakeBridge();
    fake.fail('list_dap_presets', 'boom');
    await openPicker(fake);
    expect(within(dialog()).getByText('No presets match your search')).toBeTruthy();
    fireEvent.keyDown(within(dialog()).getByRole('searchbox'), { key: 'Escape' });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    fireEvent.click(button('Choose Preset'));
    await settle();
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Close' }));
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    fireEvent.click(button('Choose Preset'));
    await settle();
    fireEvent.mouseDown(dialog().parentElement!);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(button('Choose Preset')).toBeTruthy();
  });

  it('shows the confidence texts of a low and an unknown preset', async () => {
    const odd: DapPreset = {
      ...BUILTIN_PRESETS[0],
      id: 'odd',
      brand: 'Odd',
      model: 'One',
      confidence: 'beta' as never,
    };
    const fake = installFakeBridge();
    fake.answer('list_dap_presets', [odd, BUILTIN_PRESETS.find((p) => p.id === 'generic_mp3_player')]);
    await openPicker(fake);
    expect(within(dialog()).getByText('beta')).toBeTruthy();
    expect(within(dialog()).getByText('Generic — verify on device')).toBeTruthy();
    fireEvent.click(within(dialog()).getByRole('button', { name: /Basic MP3 Player/ }));
    expect(
      within(dialog()).getByText('This is a generic preset. Verify supported formats on your device.'),
    ).toBeTruthy();
    fireEvent.click(within(dialog()).getByRole('button', { name: /Apply Preset/ }));
    await settle();
    expect(text('(verify on device)')).toBeTruthy();
  });
});
